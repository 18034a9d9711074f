/*
 * Adds a tree's hash and object path to the text of an error in flight while keeping the error's
 * type. Both public rethrow functions go through Rethrow, which throws the current exception
 * again, picks a handler by type and builds the new text with Named. Named adds just what is
 * missing, so an error passing through several readers does not collect the same names twice.
 */
#include "core/Features/Cas/TreeReadError.h"

#include <typeinfo>

#include "core/Common/Base/Errors.h"

namespace kavel {

namespace {

// text without the names Named gave it, when it ends with them.
std::string_view WithoutNames(std::string_view text, std::string_view treeHash, std::string_view objectPath) {
    // Naming an empty text yields exactly the suffix Named appends when both names were missing,
    // so "Cut off. (tree_hash='9f', file='/t/9f')" becomes "Cut off."; a suffix with just one of
    // two given names does not match and stays.
    const std::string names = TreeReadError::Named("", treeHash, objectPath);
    if (!names.empty() && text.ends_with(names)) text.remove_suffix(names.size());
    return text;
}

[[noreturn]] void Rethrow(std::string_view treeHash, std::string_view objectPath, std::string_view payloadLead) {
    const auto named = [&](const std::exception& error) {
        return TreeReadError::Named(error.what(), treeHash, objectPath);
    };
    const auto led = [&](const std::exception& error) {
        if (payloadLead.empty()) return named(error);
        // The old suffix is removed first so that the names follow the joined text once. With a
        // lead that holds the hash, Named then adds the file alone.
        return TreeReadError::Named(
            std::string(payloadLead) + " " + std::string(WithoutNames(error.what(), treeHash, objectPath)), treeHash,
            objectPath);
    };
    try {
        // Rethrows the exception being handled so the clauses below can sort it by type; with none
        // in flight this ends the program. A type that no clause matches leaves the function as it
        // is.
        throw;
    } catch (const OperationCanceledError&) {
        throw;
    } catch (const ArgumentError&) {
        throw;
    } catch (const SqliteError&) {
        throw;
    } catch (const ManifestDamagedError&) {
        throw;
    } catch (const FileNotFoundError& error) {
        // Equal text means there was nothing to add, so the original object goes on instead of a
        // copy.
        if (named(error) == error.what()) throw;
        throw FileNotFoundError(named(error), error.ErrorNumber(), error.FileName());
    } catch (const DirectoryNotFoundError& error) {
        if (named(error) == error.what()) throw;
        throw DirectoryNotFoundError(named(error), error.ErrorNumber());
    } catch (const EndOfStreamError& error) {
        if (led(error) == error.what()) throw;
        throw EndOfStreamError(led(error));
    } catch (const ChunkLengthExceededError& error) {
        // Handlers are tried in order, so kinds with their own data to carry over stand ahead of
        // the general IoError.
        if (named(error) == error.what()) throw;
        throw ChunkLengthExceededError(named(error), error.ActualLength(), error.ExpectedLength());
    } catch (const DiskFullError& error) {
        if (named(error) == error.what()) throw;
        throw DiskFullError(named(error), error.ErrorNumber());
    } catch (const IoError& error) {
        // The typeid test spares derived kinds without a handler above: rebuilding one as a plain
        // IoError would lose its type. The two handlers below do the same for their kinds.
        if (named(error) == error.what() || typeid(error) != typeid(IoError)) throw;
        throw IoError(named(error), error.ErrorNumber());
    } catch (const InvalidDataError& error) {
        if (led(error) == error.what() || typeid(error) != typeid(InvalidDataError)) throw;
        throw InvalidDataError(led(error));
    } catch (const InvalidOperationError& error) {
        if (named(error) == error.what() || typeid(error) != typeid(InvalidOperationError)) throw;
        throw InvalidOperationError(named(error));
    }
}

} // namespace

std::string TreeReadError::Named(std::string_view text, std::string_view treeHash, std::string_view objectPath) {
    std::string names;
    // Each name is sought as a plain substring. For hash 9f and file /t/9f, "Cut off." gains both,
    // "Tree 9f cut off." gains the file, and "Cannot read /t/9f." gains neither, because the path
    // contains the hash.
    if (!treeHash.empty() && text.find(treeHash) == std::string_view::npos) {
        names += "tree_hash='" + std::string(treeHash) + "'";
    }
    if (!objectPath.empty() && text.find(objectPath) == std::string_view::npos) {
        if (!names.empty()) names += ", ";
        names += "file='" + std::string(objectPath) + "'";
    }
    // Returning the text unchanged is what the equality tests in Rethrow rely on.
    if (names.empty()) return std::string(text);
    return std::string(text) + " (" + names + ")";
}

void TreeReadError::RethrowNamed(std::string_view treeHash, std::string_view objectPath) {
    // An empty lead makes payload errors take the same wording as the others.
    Rethrow(treeHash, objectPath, {});
}

void TreeReadError::RethrowNamedInWalk(std::string_view treeHash, std::string_view objectPath,
                                       std::string_view payloadLead) {
    Rethrow(treeHash, objectPath, payloadLead);
}

} // namespace kavel
