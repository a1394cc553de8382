// How long a text handed to a command may be, by what it is for: the kinds
// of text arguments and record fields, and their limits.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>

namespace korvane {

// What a text is for, which decides how long it may be. Every text argument
// and record field has a kind: a line (a name, a title, an address, a
// password) unless it is declared otherwise, and texts named as identifiers
// (id, key, …Id, …_id) are identifiers whatever they are declared as.
enum class TextKind {
  Line,        // names, titles, addresses, paths: kLineMaxBytes
  Identifier,  // ids, keys, hashes, references, aliases: kIdentifierMaxBytes
  Long,        // bodies, contents, prompts, documents: kLongTextMaxBytes
  Setting,     // a setting's value: kSettingValueMaxBytes
};

// Every text has a limit that fits its job, whatever command or record
// carries it: a text far beyond it is a mistake or an attack, and would be
// stored, sent on or echoed whole.
inline constexpr size_t kIdentifierMaxBytes = 8 * 1024;
inline constexpr size_t kLineMaxBytes = 16 * 1024;
inline constexpr size_t kLongTextMaxBytes = 16 * 1024 * 1024;
inline constexpr size_t kSettingValueMaxBytes = 16 * 1024 * 1024;
// The limit of a text argument or record field of this kind and name: names
// "id", "key" and those ending "Id" or "_id" are identifiers at most.
size_t text_limit_of(std::string_view key, TextKind kind);
// True when the text keeps to its limit; else err says by how much it is over.
bool text_within_limit(std::string_view key, TextKind kind, const std::string& text, std::string& err);

}  // namespace korvane
