#pragma once
// The names an error met while reading one tree carries, so that a user who meets a damaged tree
// can find the tree and its object file (and verify and validate list them): the error keeps its
// kind and its text, and the text gains " (tree_hash='<hash>', file='<path>')", each name only when
// the text does not hold it already (a text that holds the hash names the tree, one that holds the
// path its file) and the file only for a tree kept in a tree object file. For example:
//   Unable to read beyond the end of the stream. (tree_hash='<hash>', file='<path>')
//   Invalid KTREE payload (left). (tree_hash='<hash>')
//   Invalid KTREE payload for tree_hash='<hash>'. (file='<path>')
// Every reader of tree payloads names its errors here: the tree object store for what it meets in
// an object file, the walks and the tree comparisons for the payloads they decode.

#include <string>
#include <string_view>

namespace kavel {

class TreeReadError {
public:
    TreeReadError() = delete;

    // text with the names it lacks (objectPath empty: the tree is kept in its row).
    static std::string Named(std::string_view text, std::string_view treeHash, std::string_view objectPath = {});

    // Only inside a catch block: throws the error being handled again as the same kind of error with
    // the Named text. A cancellation, an argument error, an error of SQLite (which names its
    // database), an error whose text names the tree already, and whatever is not one of kavel's
    // errors go on unchanged.
    [[noreturn]] static void RethrowNamed(std::string_view treeHash, std::string_view objectPath = {});

    // As RethrowNamed, for a walk: an error that says the payload itself cannot be read (its
    // records cut off or malformed: InvalidDataError, EndOfStreamError) is led by payloadLead, the
    // walk's own "Invalid KTREE payload for tree_hash='<hash>'.", and names the file once:
    //   Invalid KTREE payload for tree_hash='<hash>'. Unable to read beyond the end of the stream. (file='<path>')
    [[noreturn]] static void RethrowNamedInWalk(std::string_view treeHash, std::string_view objectPath,
                                                std::string_view payloadLead);
};

} // namespace kavel
