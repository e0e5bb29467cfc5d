#pragma once

// The JSON document: the one JSON value type of ruda, read and written by textual paths such as
// "d.author.id", "ark.kv[0].key" or "plugin[3].name".
//
// Path grammar: "." ends a key segment; "[n]" is an index (decimal, optional leading "-", text
// that does not start with a digit or "-" reads as 0, "[]" is -1); a backslash before ".", "[",
// "]" or another backslash makes that character part of the key; empty key segments are skipped.
// The empty path is the root.
//
// Reads never create anything and never fail: a missing path gives "", 0, false or an empty
// list. Writes create what the path needs (a key on a non-object turns it into an object, an index
// on a non-array turns it into an array, a negative index appends, a far index pads with nulls;
// a write that would pad more than 65536 nulls fails instead).
// A document without a root (new, released, or moved from) stores nothing and reads nothing;
// builders start with Reset().
//
// Texts are UTF-8; Parse refuses invalid UTF-8 (overlong forms and encoded surrogates included),
// so every text it yields is valid. A document is written by one thread at a time; const members
// change nothing, so a document nobody writes may be read from several threads at once.
//
// Objects keep insertion order; members of objects above sixteen members are found through a
// hash index kept by Parse and by every write, smaller ones by a scan.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace ruda::support {

enum class ParseMode {
  // Strings are stored decoded: short escapes and \uXXXX (pairs joined) resolved; \u0000 gives
  // no character; an unpaired surrogate escape gives U+FFFD.
  kDecode,
  // Strings keep their escaped source form; GetText resolves the short escapes but leaves each
  // \uXXXX as its six characters; serialisation writes the source form back unchanged.
  kRaw,
};

// Parsing refuses nesting deeper than this, so a hostile text fails instead of exhausting the
// stack.
inline constexpr int kJsonMaxDepth = 512;

class JsonDocument {
 public:
  JsonDocument();
  ~JsonDocument();
  JsonDocument(JsonDocument&&) noexcept;
  JsonDocument& operator=(JsonDocument&&) noexcept;
  // Deep copy.
  JsonDocument(const JsonDocument&);
  JsonDocument& operator=(const JsonDocument&);

  // Parses one JSON value (the whole text, surrounding whitespace allowed; strict JSON, object
  // keys always decoded). True on success; the root is replaced by the parsed value. On failure
  // the document has no root. A later value of a duplicate key replaces the earlier one in place.
  bool Parse(std::string_view text, ParseMode mode = ParseMode::kDecode);
  // Right after a successful Parse (before any change to the document): the text had no white
  // space outside its strings and no repeated key, so any reader sees in it what Serialize() would
  // write (members in order, numbers as written).
  bool ParsedTextWasCompact() const;
  // Root becomes an empty object.
  void Reset();
  // Root dropped.
  void Release();
  bool HasRoot() const;

  // Value kinds as text for a string or number; "true"/"false" for a boolean; "" for missing,
  // null, array and object. Numbers read by Parse give their source text (1.50 stays 1.50).
  std::string GetText(std::string_view path) const;
  // Appends what GetText(path) gives to out; for a plain string or a number without a temporary
  // text, so that a reused buffer allocates nothing.
  void AppendText(std::string_view path, std::string& out) const;
  // Integer: its value (truncated to 32 bits); boolean 1/0; string: leading decimal digits after
  // at most one "-"; real: converted toward zero; everything else 0. Values beyond 64 bits
  // saturate before the truncation.
  int32_t GetInt(std::string_view path) const;
  // Boolean itself; integer non-zero; real with magnitude above 1e-7; everything else false.
  bool GetBool(std::string_view path) const;
  // Members of an object or elements of an array; 0 otherwise.
  int Count(std::string_view path) const;
  // One text per array element as GetText gives it, except that \u escapes of raw-mode strings
  // are decoded. Not an array: empty list.
  std::vector<std::string> GetTextList(std::string_view path) const;
  // One value per array element by GetInt's rules, computed at 64 bits (so ids are not cut).
  std::vector<int64_t> GetIntList(std::string_view path) const;

  bool SetText(std::string_view path, std::string_view text);
  bool SetInt(std::string_view path, int32_t value);
  bool SetInt64(std::string_view path, int64_t value);
  bool SetBool(std::string_view path, bool value);
  // Replaces the value at the path by the parsed text; false (and nothing changed) when the text
  // does not parse.
  bool SetJson(std::string_view path, std::string_view json, ParseMode mode = ParseMode::kDecode);
  // Inserts a deep copy of other's root under key in the object at path (made an object if it is
  // not one); an existing member keeps its position. False when other has no root.
  bool SetMember(std::string_view path, std::string_view key, const JsonDocument& other);
  // Removes element index of the array at path; false when there is no such element.
  bool RemoveAt(std::string_view path, int index);

  // Compact JSON of the value at the path, members in insertion order, no whitespace; decoded
  // strings escaped with the eight short escapes, other control characters as \u00xx so that the
  // output stays JSON, everything else (non-ASCII included) unchanged; raw strings as read.
  // Missing path: "".
  std::string Serialize(std::string_view path = {}) const;

  struct Impl;

 private:
  friend class StoreDocument;
  std::unique_ptr<Impl> impl_;
};

// Appends text as a JSON string, quoted and escaped the way Serialize writes a text member.
void AppendJsonString(std::string_view text, std::string& out);

// Appends what Parse(text, kDecode) followed by Serialize() gives, in one pass over the text and
// without building a document: for compact JSON without duplicate keys, such as the raw text the
// frame decoder keeps for an event. False, with out unchanged, when the text is not JSON or has
// white space outside its strings (the grammar is checked; the UTF-8 of strings is not).
bool AppendDecodedJson(std::string_view text, std::string& out);

// AppendDecodedJson for a text that Parse already read as compact JSON without repeated keys (the
// frame decoder's raw text): a text without a backslash or a control character decodes to itself
// with every solidus escaped, which one quick pass appends; any other text takes the full pass.
bool AppendDecodedParsedJson(std::string_view text, std::string& out);

// The document flavour of the account store file: paths are member expressions ("[0].appid" on
// the root, "List[0].appid" joined with "."; a malformed one reads as missing and writes nothing),
// Count is the length of an array (0 for anything else, objects included), texts are a value's own
// text form ("" for null, arrays and objects), and serialisation escapes the control and
// invisible format characters as lower-case \u escapes while leaving "/" unchanged. A backslash
// is written doubled so that the file reads back as written. A new document holds {}.
class StoreDocument {
 public:
  StoreDocument();
  ~StoreDocument();
  StoreDocument(StoreDocument&&) noexcept;
  StoreDocument& operator=(StoreDocument&&) noexcept;

  // Success means the text is one JSON value that is not null; on failure the document holds {}.
  bool Parse(std::string_view text);
  std::string GetText(std::string_view path) const;
  // An assignment: every step but the last must exist; the last member or element is created.
  bool SetText(std::string_view path, std::string_view text);
  // Makes the value at path (assigned as by SetText; "" is the root) an array when it is not one,
  // then appends the value json denotes.
  bool Push(std::string_view path, std::string_view json);
  int Count(std::string_view path) const;
  // What stands at path ("" is the root): nothing, an object, an array, or another value.
  enum class Shape { kMissing, kObject, kArray, kOther };
  Shape ShapeAt(std::string_view path) const;
  // Element index of the array at path, serialised as Serialize does.
  std::string ElementJson(std::string_view path, int index) const;
  std::string Serialize() const;

 private:
  JsonDocument doc_;
};

}  // namespace ruda::support
