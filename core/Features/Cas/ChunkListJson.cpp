#include "core/Features/Cas/ChunkListJson.h"

#include <climits>
#include <cstdio>

#include <rapidjson/document.h>
#include <rapidjson/error/en.h>

#include "core/Common/TextUtil.h"

namespace kavel {

namespace {

void AppendJsonString(std::string& out, std::string_view text) {
    out += '"';
    for (char ch : text) {
        unsigned char c = static_cast<unsigned char>(ch);
        switch (ch) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20) {
                char escape[8];
                std::snprintf(escape, sizeof escape, "\\u%04X", c);
                out += escape;
            } else {
                out += ch;
            }
        }
    }
    out += '"';
}

bool NameIs(const rapidjson::Value& name, std::string_view expected) {
    return TextUtil::EqualsOrdinalIgnoreCase(std::string_view(name.GetString(), name.GetStringLength()), expected);
}

} // namespace

std::string ChunkListJson::Serialize(const std::vector<ChunkRef>& chunks) {
    if (chunks.empty()) return "[]";
    std::string json;
    json.reserve(chunks.size() * 110 + 2);
    json += '[';
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        if (i > 0) json += ',';
        json += "{\"ChunkId\":";
        AppendJsonString(json, chunks[i].ChunkId);
        json += ",\"Offset\":";
        json += std::to_string(chunks[i].Offset);
        json += ",\"Length\":";
        json += std::to_string(chunks[i].Length);
        json += '}';
    }
    json += ']';
    return json;
}

std::vector<ChunkRef> ChunkListJson::Deserialize(std::string_view json) {
    std::vector<ChunkRef> chunks;
    if (TextUtil::IsBlank(json)) return chunks;
    rapidjson::Document document;
    document.Parse<rapidjson::kParseStopWhenDoneFlag | rapidjson::kParseValidateEncodingFlag>(json.data(), json.size());
    if (document.HasParseError() || !document.IsArray()) return chunks;
    chunks.reserve(document.Size());
    for (const auto& element : document.GetArray()) {
        if (!element.IsObject()) continue;
        ChunkRef chunk;
        for (const auto& member : element.GetObject()) {
            const auto& value = member.value;
            if (NameIs(member.name, "ChunkId") || NameIs(member.name, "chunk_id") || NameIs(member.name, "id") ||
                NameIs(member.name, "chunk")) {
                if (value.IsString()) chunk.ChunkId.assign(value.GetString(), value.GetStringLength());
            } else if (NameIs(member.name, "Offset")) {
                if (value.IsInt64()) chunk.Offset = value.GetInt64();
            } else if (NameIs(member.name, "Length") || NameIs(member.name, "Size")) {
                if (value.IsInt()) {
                    chunk.Length = value.GetInt();
                } else if (value.IsInt64()) {
                    std::int64_t v = value.GetInt64();
                    chunk.Length = v > INT32_MAX ? INT32_MAX : INT32_MIN;
                }
            }
        }
        if (!chunk.ChunkId.empty()) chunks.push_back(std::move(chunk));
    }
    return chunks;
}

} // namespace kavel
