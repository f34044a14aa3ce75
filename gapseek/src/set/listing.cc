#include "gapseek/src/set/listing.h"

#include <libxml/tree.h>
#include <libxml/xmlerror.h>
#include <libxml/xmlreader.h>

#include <algorithm>
#include <climits>
#include <iterator>
#include <memory>
#include <new>
#include <unordered_map>
#include <utility>

#include "common/text.h"

namespace gapseek {
namespace {

constexpr std::string_view BLANKS = " \t";

RunError plain_error(std::string message) { return {RunError::Plain, std::move(message), {}}; }

RunError line_error(std::uint64_t line, std::string_view message) {
  return plain_error("line " + std::to_string(line) + ": " + std::string(message));
}

// The lines of a text, numbered from 1, without their LF or CR LF.
class Lines {
 public:
  explicit Lines(std::string_view text) : text_(text) {}
  bool next(std::string_view& line) {
    if (text_.empty()) return false;
    const std::size_t end = text_.find('\n');
    line = text_.substr(0, end);
    text_.remove_prefix(end == std::string_view::npos ? text_.size() : end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    ++number_;
    return true;
  }
  [[nodiscard]] std::uint64_t number() const { return number_; }
  // The line after the current one, without moving on.
  [[nodiscard]] std::string_view peek() const {
    Lines copy = *this;
    std::string_view line;
    return copy.next(line) ? line : std::string_view{};
  }

 private:
  std::string_view text_;
  std::uint64_t number_ = 0;
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex_digit(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool all_of(std::string_view text, bool (*pred)(char)) {
  return !text.empty() && std::all_of(text.begin(), text.end(), pred);
}

bool is_empty_line(std::string_view line) { return line.find_first_not_of(BLANKS) == std::string_view::npos; }

// The word at or after pos, pos moved past it; empty at the line's end.
std::string_view next_word(std::string_view line, std::size_t& pos) {
  const std::size_t start = std::min(line.find_first_not_of(BLANKS, pos), line.size());
  pos = std::min(line.find_first_of(BLANKS, start), line.size());
  return line.substr(start, pos - start);
}

std::string_view skip_blanks(std::string_view text) {
  return text.substr(std::min(text.find_first_not_of(BLANKS), text.size()));
}

std::string_view without_bom(std::string_view text) {
  return text.starts_with("\xEF\xBB\xBF") ? text.substr(3) : text;
}

// Decimal digits alone: parse_unsigned would also take a '+'.
std::optional<std::uint64_t> parse_size(std::string_view text) {
  if (!all_of(text, is_digit)) return std::nullopt;
  const auto parsed = common::parse_unsigned(text, 10, UINT64_MAX);
  if (parsed.failure) return std::nullopt;
  return parsed.value;
}

std::optional<std::uint32_t> parse_crc(std::string_view text) {
  if (text.size() != 8 || !all_of(text, is_hex_digit)) return std::nullopt;
  return static_cast<std::uint32_t>(common::parse_unsigned(text, 16, UINT32_MAX).value);
}

RunError bad_size(std::uint64_t line, std::string_view text) {
  return line_error(line, "bad size " + common::quoted(text));
}

RunError bad_crc(std::uint64_t line, std::string_view text) {
  return line_error(line, "bad CRC " + common::quoted(text) + ": not 8 hexadecimal digits");
}

// Why a name or game that is not empty cannot be a path inside the set's
// directory, if it cannot.
std::optional<std::string_view> path_problem(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) return "holds a NUL byte";
  if (path.front() == '/') return "is absolute";
  for (;;) {
    const std::size_t slash = path.find('/');
    const std::string_view component = path.substr(0, slash);
    if (component.empty()) return "has an empty component";
    // "." leaves no directory, but a/./b and a/b would be one file under
    // two names.
    if (component == ".") return "has a \".\" component";
    if (component == "..") return "has a \"..\" component";
    if (slash == std::string_view::npos) return std::nullopt;
    path.remove_prefix(slash + 1);
  }
}

std::optional<RunError> check_path(std::uint64_t line, std::string_view what, std::string_view path) {
  if (path.empty()) return line_error(line, "empty " + std::string(what));
  const auto problem = path_problem(path);
  if (!problem) return std::nullopt;
  return line_error(line, std::string(what) + " " + common::quoted(path) + " " + std::string(*problem));
}

std::optional<digest::Digest>& digest_slot(ListedFile& file, digest::Algorithm algorithm) {
  switch (algorithm) {
    case digest::Algorithm::Md5: return file.md5;
    case digest::Algorithm::Sha1: return file.sha1;
    case digest::Algorithm::Sha256: return file.sha256;
  }
  return file.md5;
}

// A digest a listing gives for a file, the algorithm named by its field.
std::optional<RunError> set_digest(ListedFile& file, digest::Algorithm algorithm, std::string_view text,
                                   std::uint64_t line) {
  const auto parsed = digest::parse_hex(text);
  if (!parsed || parsed->algorithm() != algorithm) {
    return line_error(line,
                      "bad " + std::string(digest::algorithm_name(algorithm)) + " " + common::quoted(text));
  }
  digest_slot(file, algorithm) = *parsed;
  return std::nullopt;
}

// ---- Both DATs: a rom's fields as written --------------------------------

struct RomFields {
  std::optional<std::string> name, size, crc, md5, sha1, sha256;
  bool nodump = false;
};

// The field a key names, the same in both DATs; nothing for another key.
std::optional<std::string>* rom_field(RomFields& rom, std::string_view key) {
  using Field = std::optional<std::string> RomFields::*;
  static constexpr std::pair<std::string_view, Field> FIELDS[] = {
      {"name", &RomFields::name}, {"size", &RomFields::size}, {"crc", &RomFields::crc},
      {"md5", &RomFields::md5},   {"sha1", &RomFields::sha1}, {"sha256", &RomFields::sha256}};
  for (const auto& [name, field] : FIELDS) {
    if (name == key) return &(rom.*field);
  }
  return nullptr;
}

// The file a DAT's rom describes, appended to files; nothing appended for a
// nodump rom, which is counted as skipped.
std::optional<RunError> add_rom(const RomFields& rom, std::uint64_t line, Listing& listing,
                                std::vector<ListedFile>& files) {
  // No dump exists: there is nothing to repair, and its fields are often
  // missing.
  if (rom.nodump) {
    ++listing.skipped;
    return std::nullopt;
  }
  if (!rom.name) return line_error(line, "a rom without a name");
  if (auto bad = check_path(line, "name", *rom.name)) return bad;
  if (!rom.size) return line_error(line, "rom " + common::quoted(*rom.name) + " has no size");
  if (!rom.crc) return line_error(line, "rom " + common::quoted(*rom.name) + " has no crc");
  ListedFile file;
  file.name = *rom.name;
  file.line = line;
  const auto size = parse_size(*rom.size);
  if (!size) return bad_size(line, *rom.size);
  file.size = *size;
  const auto crc = parse_crc(*rom.crc);
  if (!crc) return bad_crc(line, *rom.crc);
  file.crc = *crc;
  const std::pair<const std::optional<std::string>&, digest::Algorithm> digests[] = {
      {rom.md5, digest::Algorithm::Md5},
      {rom.sha1, digest::Algorithm::Sha1},
      {rom.sha256, digest::Algorithm::Sha256}};
  for (const auto& [text, algorithm] : digests) {
    // Some DAT writers leave a digest they lack as an empty attribute.
    if (text && !text->empty()) {
      if (auto bad = set_digest(file, algorithm, *text, line)) return bad;
    }
  }
  files.push_back(std::move(file));
  return std::nullopt;
}

// ---- Logiqx XML DAT ---------------------------------------------------------

// The type libxml2 hands an error handler: const since 2.12, not before.
template <class F>
struct SecondParameter;
template <class R, class A, class B>
struct SecondParameter<R (*)(A, B)> {
  using type = B;
};

// The first error the parser reports, kept in place of its printing to
// standard error. Warnings pass.
struct XmlError {
  std::optional<RunError> error;
  std::uint64_t line = 0;
  bool document_end = false;  // the parser's error for a text that ends inside an element
};

void keep_first_xml_error(void* arg, SecondParameter<xmlStructuredErrorFunc>::type error) {
  auto& first = *static_cast<XmlError*>(arg);
  if (first.error || error == nullptr || error->level < XML_ERR_ERROR) return;
  std::string message = error->message != nullptr ? error->message : "unknown error";
  // libxml2 ends its messages with a line end, and puts one inside a few.
  std::replace(message.begin(), message.end(), '\n', ' ');
  while (!message.empty() && message.back() == ' ') message.pop_back();
  first.line = static_cast<std::uint64_t>(std::max(error->line, 1));
  first.error = line_error(first.line, "malformed XML: " + message);
  first.document_end = error->code == XML_ERR_DOCUMENT_END;
}

struct ReaderFree {
  void operator()(xmlTextReaderPtr reader) const { xmlFreeTextReader(reader); }
};

std::string_view as_view(const xmlChar* text) {
  return text == nullptr ? std::string_view{} : std::string_view(reinterpret_cast<const char*>(text));
}

// The element's attributes, those of rom and game that matter.
RomFields rom_attributes(xmlTextReaderPtr reader) {
  RomFields rom;
  for (int more = xmlTextReaderMoveToFirstAttribute(reader); more == 1;
       more = xmlTextReaderMoveToNextAttribute(reader)) {
    const std::string_view key = as_view(xmlTextReaderConstName(reader));
    std::string value(as_view(xmlTextReaderConstValue(reader)));
    if (auto* field = rom_field(rom, key)) {
      *field = std::move(value);
    } else if (key == "status") {
      rom.nodump = value == "nodump";
    }
  }
  xmlTextReaderMoveToElement(reader);
  return rom;
}

// The line each start tag starts on, in the order of the document: libxml2
// keeps an element's line in 16 bits, guesses it from the text around past
// 65535, and takes the line of the tag's end, not its start. In a document
// the reader accepts, with no declarations of its own (refused below), '<'
// starts markup everywhere but in comments, CDATA, processing instructions
// and the DOCTYPE's quoted literals, so the k-th start tag found here is the
// reader's k-th element.
class StartTagLines {
 public:
  explicit StartTagLines(std::string_view text) : text_(text) {}

  // The next start tag's line; nothing past the last.
  std::optional<std::uint64_t> next() {
    for (;;) {
      const std::size_t open = text_.find('<', pos_);
      if (open == std::string_view::npos || open + 1 == text_.size()) return std::nullopt;
      advance_to(open);
      const std::string_view rest = text_.substr(open);
      if (rest.starts_with("<!--")) {
        skip_past(open + 4, "-->");
      } else if (rest.starts_with("<![CDATA[")) {
        skip_past(open + 9, "]]>");
      } else if (rest.starts_with("<?")) {
        skip_past(open + 2, "?>");
      } else if (rest.starts_with("<!")) {
        skip_declaration(open + 2);
      } else {
        pos_ = open + 1;
        if (rest[1] != '/') return line_;
      }
    }
  }

 private:
  void advance_to(std::size_t to) {
    line_ += static_cast<std::uint64_t>(std::count(text_.begin() + pos_, text_.begin() + to, '\n'));
    pos_ = to;
  }
  void skip_past(std::size_t from, std::string_view end) {
    const std::size_t at = text_.find(end, from);
    advance_to(at == std::string_view::npos ? text_.size() : at + end.size());
  }
  // <!DOCTYPE ...>, whose quoted literals may hold '<' and '>'.
  void skip_declaration(std::size_t from) {
    char quote = 0;
    std::size_t i = from;
    for (; i < text_.size(); ++i) {
      const char c = text_[i];
      if (quote != 0) {
        if (c == quote) quote = 0;
      } else if (c == '"' || c == '\'') {
        quote = c;
      } else if (c == '>') {
        ++i;
        break;
      }
    }
    advance_to(i);
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  std::uint64_t line_ = 1;
};

Result<Listing> parse_logiqx(std::string_view text) {
  if (text.size() > INT_MAX) {
    return plain_error("an XML DAT over 2 GiB, which libxml2 cannot read from memory");
  }
  // Once, before any parse, as libxml2 asks of a program with threads.
  static const bool initialised = (xmlInitParser(), true);
  (void)initialised;
  // No NOENT: entities stay unexpanded; no DTDLOAD: the DOCTYPE's URL is
  // never fetched; NONET on top.
  constexpr int OPTIONS = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;
  const std::unique_ptr<xmlTextReader, ReaderFree> owner(
      xmlReaderForMemory(text.data(), static_cast<int>(text.size()), nullptr, nullptr, OPTIONS));
  if (!owner) throw std::bad_alloc();
  xmlTextReaderPtr reader = owner.get();
  XmlError failure;
  xmlTextReaderSetStructuredErrorHandler(reader, keep_first_xml_error, &failure);
  StartTagLines tag_lines(text);

  Listing listing{ListingFormat::LogiqxDat, {}, 0};
  bool root_seen = false;
  std::optional<std::string> game;  // inside a game or machine
  int game_depth = -1;
  std::uint64_t game_line = 0;
  int status;
  bool root_closed = false;
  while ((status = xmlTextReaderRead(reader)) == 1 && !failure.error) {
    const int type = xmlTextReaderNodeType(reader);
    if (type == XML_READER_TYPE_END_ELEMENT) {
      if (game && xmlTextReaderDepth(reader) == game_depth) game.reset();
      root_closed = root_closed || xmlTextReaderDepth(reader) == 0;
      continue;
    }
    if (type != XML_READER_TYPE_ELEMENT) continue;
    const std::string_view element = as_view(xmlTextReaderConstName(reader));
    const std::uint64_t line = tag_lines.next().value_or(
        static_cast<std::uint64_t>(std::max(xmlTextReaderGetParserLineNumber(reader), 1)));
    if (!root_seen) {
      root_seen = true;
      root_closed = xmlTextReaderIsEmptyElement(reader);
      if (element != "datafile") {
        return line_error(line, "the XML's root is <" + std::string(element) + ">, not a DAT's <datafile>");
      }
      // A DAT declares nothing of its own; declared entities are what an
      // expansion attack is built from. The document through the node:
      // xmlTextReaderCurrentDoc would leave it to us to free.
      const xmlNodePtr node = xmlTextReaderCurrentNode(reader);
      const xmlDocPtr doc = node != nullptr ? node->doc : nullptr;
      if (doc != nullptr && doc->intSubset != nullptr && doc->intSubset->children != nullptr) {
        return line_error(line, "the DOCTYPE declares markup of its own, which a DAT has no use for");
      }
      continue;
    }
    if (element == "game" || element == "machine") {
      if (game) {
        return line_error(
            line, "<" + std::string(element) + "> inside the game of line " + std::to_string(game_line));
      }
      auto name = rom_attributes(reader).name;
      if (!name) return line_error(line, "<" + std::string(element) + "> without a name");
      if (auto bad = check_path(line, "game name", *name)) return std::move(*bad);
      // <game name="x"/> holds nothing and has no end to wait for.
      if (!xmlTextReaderIsEmptyElement(reader)) {
        game = std::move(*name);
        game_depth = xmlTextReaderDepth(reader);
        game_line = line;
      }
    } else if (element == "rom" || element == "disk") {
      if (!game) return line_error(line, "<" + std::string(element) + "> outside a <game> or <machine>");
      if (element == "disk") {
        // A disk image is known by its SHA-1 alone, not by a size and a CRC.
        ++listing.skipped;
        continue;
      }
      const std::size_t first = listing.files.size();
      if (auto bad = add_rom(rom_attributes(reader), line, listing, listing.files)) return std::move(*bad);
      if (listing.files.size() > first) listing.files.back().game = *game;
    }
  }
  if (failure.error) {
    // A file cut short is told so: libxml2's own words for it speak of
    // extra content.
    if (failure.document_end && root_seen && !root_closed) {
      return line_error(failure.line, "the XML ends before its <datafile> does");
    }
    return std::move(*failure.error);
  }
  if (status < 0) {
    return line_error(static_cast<std::uint64_t>(std::max(xmlTextReaderGetParserLineNumber(reader), 1)),
                      "malformed XML");
  }
  if (!root_seen) return plain_error("an XML text without an element");
  return listing;
}

// ---- ClrMamePro DAT ---------------------------------------------------------

struct Token {
  enum Kind { Open, Close, Word, String, End };
  Kind kind;
  std::string_view text;
  std::uint64_t line;
};

std::string describe(const Token& token) {
  switch (token.kind) {
    case Token::Open: return "\"(\"";
    case Token::Close: return "\")\"";
    case Token::Word: return common::quoted(token.text);
    case Token::String: return "the string " + common::quoted(token.text);
    case Token::End: return "the end";
  }
  return "?";
}

class Tokens {
 public:
  explicit Tokens(std::string_view text) : text_(text) {}

  Result<Token> next() {
    for (; pos_ < text_.size(); ++pos_) {
      const char c = text_[pos_];
      if (c == '\n') {
        ++line_;
      } else if (c != ' ' && c != '\t' && c != '\r') {
        break;
      }
    }
    if (pos_ == text_.size()) return Token{Token::End, {}, line_};
    const char c = text_[pos_];
    if (c == '(' || c == ')') {
      ++pos_;
      return Token{c == '(' ? Token::Open : Token::Close, text_.substr(pos_ - 1, 1), line_};
    }
    if (c == '"') {
      const std::size_t end = text_.find_first_of("\"\n", pos_ + 1);
      if (end == std::string_view::npos || text_[end] != '"') {
        return line_error(line_, "a string that does not end on its line");
      }
      const std::string_view string = text_.substr(pos_ + 1, end - pos_ - 1);
      pos_ = end + 1;
      return Token{Token::String, string, line_};
    }
    const std::size_t end = std::min(text_.find_first_of(" \t\r\n()\"", pos_), text_.size());
    const std::string_view word = text_.substr(pos_, end - pos_);
    pos_ = end;
    return Token{Token::Word, word, line_};
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
  std::uint64_t line_ = 1;
};

RunError never_closed(const Token& opener) {
  return line_error(opener.line, common::quoted(std::string(opener.text) + " (") +
                                     " is never closed: the listing ends first");
}

// Past the rest of a block whose "(" is read, to its ")".
std::optional<RunError> skip_block(Tokens& tokens, const Token& opener) {
  for (std::uint64_t depth = 1; depth > 0;) {
    auto token = tokens.next();
    if (!token) return std::move(token.error());
    if (token->kind == Token::End) return never_closed(opener);
    if (token->kind == Token::Open) ++depth;
    if (token->kind == Token::Close) --depth;
  }
  return std::nullopt;
}

// A key's value: a word or a string.
Result<Token> value_of(Tokens& tokens, const Token& key) {
  auto value = tokens.next();
  if (!value) return value;
  if (value->kind != Token::Word && value->kind != Token::String) {
    return line_error(value->line,
                      common::quoted(key.text) + " has no value: " + describe(*value) + " follows it");
  }
  return value;
}

// A rom's fields, its "(" read, to its ")".
Result<RomFields> parse_rom(Tokens& tokens, const Token& opener) {
  RomFields rom;
  for (;;) {
    auto key = tokens.next();
    if (!key) return std::move(key.error());
    if (key->kind == Token::Close) return rom;
    if (key->kind == Token::End) return never_closed(opener);
    if (key->kind != Token::Word) return line_error(key->line, "a rom's key expected, not " + describe(*key));
    auto value = value_of(tokens, *key);
    if (!value) return std::move(value.error());
    std::optional<std::string>* field = rom_field(rom, key->text);
    if ((key->text == "status" || key->text == "flags") && value->text == "nodump") rom.nodump = true;
    if (field == nullptr) continue;
    if (*field) return line_error(key->line, "the rom gives its " + std::string(key->text) + " twice");
    *field = std::string(value->text);
  }
}

// A game, machine or resource block, its "(" read, to its ")": its roms
// appended to the listing.
std::optional<RunError> parse_game(Tokens& tokens, const Token& opener, Listing& listing) {
  std::optional<std::string> game;
  std::vector<ListedFile> files;
  for (;;) {
    auto key = tokens.next();
    if (!key) return std::move(key.error());
    if (key->kind == Token::Close) break;
    if (key->kind == Token::End) return never_closed(opener);
    if (key->kind != Token::Word) {
      return line_error(key->line,
                        "a key expected in the " + std::string(opener.text) + ", not " + describe(*key));
    }
    auto value = tokens.next();
    if (!value) return std::move(value.error());
    if (value->kind == Token::Open) {
      if (key->text == "rom") {
        auto rom = parse_rom(tokens, *key);
        if (!rom) return std::move(rom.error());
        if (auto bad = add_rom(*rom, key->line, listing, files)) return bad;
      } else {
        // A disk image is known by its SHA-1 alone, not by a size and a CRC.
        if (key->text == "disk") ++listing.skipped;
        if (auto bad = skip_block(tokens, *key)) return bad;
      }
    } else if (value->kind == Token::Word || value->kind == Token::String) {
      if (key->text != "name") continue;
      if (game) return line_error(key->line, "the " + std::string(opener.text) + " gives its name twice");
      if (auto bad = check_path(value->line, "game name", value->text)) return bad;
      game = std::string(value->text);
    } else {
      return line_error(value->line,
                        common::quoted(key->text) + " has no value: " + describe(*value) + " follows it");
    }
  }
  if (!game) return line_error(opener.line, "a " + std::string(opener.text) + " without a name");
  for (ListedFile& file : files) {
    file.game = *game;
    listing.files.push_back(std::move(file));
  }
  return std::nullopt;
}

bool is_game_block(std::string_view word) {
  return word == "game" || word == "machine" || word == "resource";
}

Result<Listing> parse_clrmamepro(std::string_view text) {
  Listing listing{ListingFormat::ClrMameProDat, {}, 0};
  Tokens tokens(text);
  for (;;) {
    auto name = tokens.next();
    if (!name) return std::move(name.error());
    if (name->kind == Token::End) return listing;
    if (name->kind != Token::Word) {
      return line_error(name->line, "a block's name expected, not " + describe(*name));
    }
    auto open = tokens.next();
    if (!open) return std::move(open.error());
    if (open->kind != Token::Open) {
      return line_error(open->line,
                        "\"(\" expected after " + common::quoted(name->text) + ", not " + describe(*open));
    }
    auto bad = is_game_block(name->text) ? parse_game(tokens, *name, listing) : skip_block(tokens, *name);
    if (bad) return std::move(*bad);
  }
}

// Whether the text starts as a ClrMamePro DAT: a block's name and "(".
bool looks_clrmamepro(std::string_view text) {
  Tokens tokens(text);
  const auto name = tokens.next();
  if (!name || name->kind != Token::Word || !(name->text == "clrmamepro" || is_game_block(name->text))) {
    return false;
  }
  const auto open = tokens.next();
  return open && open->kind == Token::Open;
}

// ---- unzip -v ---------------------------------------------------------------

bool is_unzip_header(std::string_view line) {
  static constexpr std::string_view WORDS[] = {"Length", "Method", "Size",   "Cmpr",
                                               "Date",   "Time",   "CRC-32", "Name"};
  std::size_t pos = 0;
  for (const std::string_view word : WORDS) {
    if (next_word(line, pos) != word) return false;
  }
  return next_word(line, pos).empty();
}

bool is_dashes(std::string_view line) { return line.starts_with("--------"); }

// A row: Length Method Size Cmpr Date Time CRC-32, then the name after two
// blanks (unzip writes a '^' for the second when it changed the name's case).
std::optional<RunError> add_unzip_row(std::string_view line, std::uint64_t number, Listing& listing) {
  std::size_t pos = 0;
  std::string_view words[7];
  for (std::string_view& word : words) word = next_word(line, pos);
  const std::string_view rest = line.substr(pos);
  if (words[6].empty() || !all_of(words[2], is_digit) || !words[3].ends_with('%') || rest.size() < 3 ||
      rest[0] != ' ' || (rest[1] != ' ' && rest[1] != '^')) {
    return line_error(number,
                      "not a row of an unzip -v listing (Length Method Size Cmpr Date Time CRC-32  Name)");
  }
  const std::string_view name = rest.substr(2);
  const auto size = parse_size(words[0]);
  if (!size) return bad_size(number, words[0]);
  const auto crc = parse_crc(words[6]);
  if (!crc) return bad_crc(number, words[6]);
  if (name.ends_with('/')) {
    if (*size != 0) {
      return line_error(number, "directory " + common::quoted(name) + " of length " + std::string(words[0]));
    }
    ++listing.skipped;
    return std::nullopt;
  }
  if (auto bad = check_path(number, "name", name)) return bad;
  ListedFile file;
  file.name = std::string(name);
  file.size = *size;
  file.crc = *crc;
  file.line = number;
  listing.files.push_back(std::move(file));
  return std::nullopt;
}

Result<Listing> parse_unzip(std::string_view text) {
  Listing listing{ListingFormat::UnzipList, {}, 0};
  Lines lines(text);
  std::string_view line;
  while (lines.next(line) && !is_unzip_header(line)) {
  }
  if (!lines.next(line) || !is_dashes(line)) {
    return line_error(lines.number(), "the line of dashes under the header expected");
  }
  for (;;) {
    if (!lines.next(line)) {
      return line_error(lines.number(), "the listing ends before its closing line of dashes");
    }
    if (is_dashes(line)) break;
    if (is_empty_line(line)) continue;
    if (auto bad = add_unzip_row(line, lines.number(), listing)) return std::move(*bad);
  }
  // The totals follow. A second archive's listing would be silently lost.
  while (lines.next(line)) {
    if (is_unzip_header(line)) {
      return line_error(lines.number(), "a second archive's listing: one archive a listing");
    }
  }
  return listing;
}

// ---- 7z l -slt --------------------------------------------------------------

constexpr std::string_view SEVEN_ZIP_DASHES = "----------";

struct SevenZipEntry {
  std::uint64_t line = 0;
  std::optional<std::string_view> path, size, crc, folder, attributes;
};

std::optional<RunError> add_seven_zip_entry(const SevenZipEntry& entry, Listing& listing) {
  if (!entry.path) return line_error(entry.line, "an entry without a Path");
  const std::string_view attributes = entry.attributes.value_or("");
  // The Windows attribute letters come before '_' (or a blank), the Unix mode after.
  const bool directory =
      entry.folder == "+" ||
      attributes.substr(0, attributes.find_first_of("_ ")).find('D') != std::string_view::npos;
  if (directory) {
    ++listing.skipped;
    return std::nullopt;
  }
  if (auto bad = check_path(entry.line, "name", *entry.path)) return bad;
  if (!entry.size) return line_error(entry.line, common::quoted(*entry.path) + " has no Size");
  const auto size = parse_size(*entry.size);
  if (!size) return bad_size(entry.line, *entry.size);
  ListedFile file;
  file.name = std::string(*entry.path);
  file.size = *size;
  file.line = entry.line;
  if (entry.crc && !entry.crc->empty()) {
    const auto crc = parse_crc(*entry.crc);
    if (!crc) return bad_crc(entry.line, *entry.crc);
    file.crc = *crc;
  } else if (*size != 0) {
    // 7z stores no CRC for an empty file, whose CRC-32 is 0 by definition;
    // any other file without one cannot be checked.
    return line_error(entry.line, common::quoted(*entry.path) + " has no CRC");
  }
  listing.files.push_back(std::move(file));
  return std::nullopt;
}

std::optional<RunError> add_seven_zip_field(std::string_view line, std::uint64_t number,
                                            SevenZipEntry& entry) {
  std::size_t eq = line.find(" = ");
  std::string_view value;
  if (eq != std::string_view::npos) {
    value = line.substr(eq + 3);
  } else if (line.ends_with(" =")) {
    eq = line.size() - 2;  // an empty value, its blank trimmed
  } else {
    return line_error(number, "not a \"Key = Value\" line of a 7z -slt listing");
  }
  const std::string_view key = line.substr(0, eq);
  using Field = std::optional<std::string_view> SevenZipEntry::*;
  static constexpr std::pair<std::string_view, Field> FIELDS[] = {{"Path", &SevenZipEntry::path},
                                                                  {"Size", &SevenZipEntry::size},
                                                                  {"CRC", &SevenZipEntry::crc},
                                                                  {"Folder", &SevenZipEntry::folder},
                                                                  {"Attributes", &SevenZipEntry::attributes}};
  const auto* known =
      std::find_if(std::begin(FIELDS), std::end(FIELDS), [&](const auto& f) { return f.first == key; });
  std::optional<std::string_view>* field = known == std::end(FIELDS) ? nullptr : &(entry.*(known->second));
  if (field == nullptr) return std::nullopt;
  if (*field) {
    return line_error(number,
                      "a second " + std::string(key) + " in the entry of line " + std::to_string(entry.line));
  }
  *field = value;
  return std::nullopt;
}

Result<Listing> parse_seven_zip(std::string_view text) {
  Listing listing{ListingFormat::SevenZipList, {}, 0};
  Lines lines(text);
  std::string_view line;
  while (lines.next(line)) {
    if (line == SEVEN_ZIP_DASHES && lines.peek().starts_with("Path = ")) break;
  }
  std::optional<SevenZipEntry> entry;
  while (lines.next(line)) {
    if (is_empty_line(line)) {
      if (entry) {
        if (auto bad = add_seven_zip_entry(*entry, listing)) return std::move(*bad);
        entry.reset();
      }
      continue;
    }
    if (!entry) entry = SevenZipEntry{lines.number(), {}, {}, {}, {}, {}};
    if (auto bad = add_seven_zip_field(line, lines.number(), *entry)) return std::move(*bad);
  }
  if (entry) {
    if (auto bad = add_seven_zip_entry(*entry, listing)) return std::move(*bad);
  }
  return listing;
}

bool looks_seven_zip(std::string_view text) {
  Lines lines(text);
  std::string_view line;
  while (lines.next(line)) {
    if (line == SEVEN_ZIP_DASHES && lines.peek().starts_with("Path = ")) return true;
  }
  return false;
}

// ---- SFV --------------------------------------------------------------------

bool is_sfv_time(std::string_view word) {
  // HH:MM.SS, or HH:MM
  const std::size_t colon = word.find(':');
  if (colon == std::string_view::npos || !all_of(word.substr(0, colon), is_digit)) return false;
  const std::string_view rest = word.substr(colon + 1);
  return (rest.size() == 2 && all_of(rest, is_digit)) ||
         (rest.size() == 5 && all_of(rest.substr(0, 2), is_digit) && rest[2] == '.' &&
          all_of(rest.substr(3), is_digit));
}

bool is_sfv_date(std::string_view word) {
  return word.size() == 10 && all_of(word.substr(0, 4), is_digit) && word[4] == '-' &&
         all_of(word.substr(5, 2), is_digit) && word[7] == '-' && all_of(word.substr(8), is_digit);
}

struct SfvSize {
  std::uint64_t size;
  std::uint64_t line;
};

// A comment ";  SIZE  HH:MM.SS YYYY-MM-DD NAME" records its size; other
// comments say nothing.
std::optional<RunError> read_sfv_comment(std::string_view comment, std::uint64_t number,
                                         std::unordered_map<std::string, SfvSize>& sizes) {
  std::size_t pos = 0;
  const std::string_view size_text = next_word(comment, pos);
  const std::string_view time = next_word(comment, pos);
  const std::string_view date = next_word(comment, pos);
  const std::string_view name = skip_blanks(comment.substr(pos));
  if (!all_of(size_text, is_digit) || !is_sfv_time(time) || !is_sfv_date(date) || name.empty()) {
    return std::nullopt;
  }
  const auto size = parse_size(size_text);
  if (!size) return bad_size(number, size_text);
  const auto [at, added] = sizes.try_emplace(std::string(name), SfvSize{*size, number});
  if (!added && at->second.size != *size) {
    return line_error(number, "a second size for " + common::quoted(name) + ", " + std::string(size_text) +
                                  ", after " + std::to_string(at->second.size) + " on line " +
                                  std::to_string(at->second.line));
  }
  return std::nullopt;
}

Result<Listing> parse_sfv(std::string_view text) {
  Listing listing{ListingFormat::Sfv, {}, 0};
  std::unordered_map<std::string, SfvSize> sizes;
  Lines lines(text);
  std::string_view line;
  while (lines.next(line)) {
    if (is_empty_line(line)) continue;
    if (line.front() == ';') {
      if (auto bad = read_sfv_comment(line.substr(1), lines.number(), sizes)) return std::move(*bad);
      continue;
    }
    const std::string_view trimmed = line.substr(0, line.find_last_not_of(BLANKS) + 1);
    const std::size_t blank = trimmed.find_last_of(BLANKS);
    const std::size_t name_end =
        blank == std::string_view::npos ? 0 : trimmed.find_last_not_of(BLANKS, blank) + 1;
    if (name_end == 0) return line_error(lines.number(), "not an SFV line (NAME CRC32)");
    const std::string_view name = trimmed.substr(0, name_end);
    const std::string_view crc_text = trimmed.substr(blank + 1);
    if (auto bad = check_path(lines.number(), "name", name)) return std::move(*bad);
    const auto crc = parse_crc(crc_text);
    if (!crc) return bad_crc(lines.number(), crc_text);
    ListedFile file;
    file.name = std::string(name);
    file.crc = *crc;
    file.line = lines.number();
    listing.files.push_back(std::move(file));
  }
  for (ListedFile& file : listing.files) {
    const auto size = sizes.find(file.name);
    if (size == sizes.end()) {
      return line_error(file.line, "no size comment gives the size of " + common::quoted(file.name) +
                                       " (\"; SIZE HH:MM.SS YYYY-MM-DD NAME\"): an SFV has none");
    }
    file.size = size->second.size;
  }
  return listing;
}

bool looks_sfv(std::string_view text) {
  Lines lines(text);
  std::string_view line;
  while (lines.next(line)) {
    if (line.starts_with(';')) return true;
  }
  return false;
}

// ---- SIZE CRC32 [DIGEST] NAME -----------------------------------------------

bool is_plain_skipped(std::string_view line) { return is_empty_line(line) || line.front() == '#'; }

bool has_hex_letter(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) { return is_hex_digit(c) && !is_digit(c); });
}

Result<Listing> parse_plain(std::string_view text) {
  Listing listing{ListingFormat::Plain, {}, 0};
  bool letter_seen = false;
  Lines lines(text);
  std::string_view line;
  while (lines.next(line)) {
    if (is_plain_skipped(line)) continue;
    const std::uint64_t number = lines.number();
    std::size_t pos = 0;
    const std::string_view size_text = next_word(line, pos);
    const std::string_view crc_text = next_word(line, pos);
    std::string_view name = skip_blanks(line.substr(pos));
    if (name.empty()) return line_error(number, "not a line of SIZE CRC32 [DIGEST] NAME");
    const auto size = parse_size(size_text);
    if (!size) return bad_size(number, size_text);
    const auto crc = parse_crc(crc_text);
    if (!crc) return bad_crc(number, crc_text);
    letter_seen = letter_seen || has_hex_letter(crc_text);
    ListedFile file;
    file.size = *size;
    file.crc = *crc;
    file.line = number;
    // A digest, when the word after the CRC is one and a name follows it.
    std::size_t after = pos;
    const std::string_view third = next_word(line, after);
    const std::string_view rest = skip_blanks(line.substr(after));
    if (const auto digest = digest::parse_hex(third); digest && !rest.empty()) {
      digest_slot(file, digest->algorithm()) = *digest;
      name = rest;
    }
    if (auto bad = check_path(number, "name", name)) return std::move(*bad);
    file.name = std::string(name);
    listing.files.push_back(std::move(file));
  }
  if (!letter_seen) {
    return line_error(listing.files.front().line,
                      "every CRC of the list is decimal digits alone, which may be a decimal CRC column: "
                      "refused rather than read as hexadecimal");
  }
  return listing;
}

bool looks_plain(std::string_view text) {
  Lines lines(text);
  std::string_view line;
  while (lines.next(line)) {
    if (!is_plain_skipped(line)) return is_digit(line.front());
  }
  return false;
}

}  // namespace

std::string_view format_name(ListingFormat format) {
  switch (format) {
    case ListingFormat::LogiqxDat: return "Logiqx XML DAT";
    case ListingFormat::ClrMameProDat: return "ClrMamePro DAT";
    case ListingFormat::UnzipList: return "unzip -v listing";
    case ListingFormat::SevenZipList: return "7z -slt listing";
    case ListingFormat::Sfv: return "SFV";
    case ListingFormat::Plain: return "SIZE CRC32 [DIGEST] NAME list";
  }
  return "unknown listing";
}

Result<Listing> parse_listing(std::string_view text) {
  const std::string_view content = without_bom(text);
  const std::size_t first = content.find_first_not_of(" \t\r\n");
  if (first != std::string_view::npos && content[first] == '<') return parse_logiqx(text);
  if (looks_clrmamepro(content)) return parse_clrmamepro(content);
  Lines lines(content);
  std::string_view line;
  while (lines.next(line)) {
    if (is_unzip_header(line)) return parse_unzip(content);
  }
  if (looks_seven_zip(content)) return parse_seven_zip(content);
  if (looks_sfv(content)) return parse_sfv(content);
  if (looks_plain(content)) return parse_plain(content);
  std::string formats;
  for (const auto format : {ListingFormat::LogiqxDat, ListingFormat::ClrMameProDat, ListingFormat::UnzipList,
                            ListingFormat::SevenZipList, ListingFormat::Sfv, ListingFormat::Plain}) {
    formats += (formats.empty() ? "" : ", ") + std::string(format_name(format));
  }
  return plain_error("the listing is none of the formats read: " + formats);
}

std::string listed_path(const ListedFile& file) {
  return file.game.empty() ? file.name : file.game + "/" + file.name;
}

std::vector<std::size_t> first_of_path(std::span<const ListedFile> files) {
  std::unordered_map<std::string, std::size_t> first;
  first.reserve(files.size());
  std::vector<std::size_t> out;
  out.reserve(files.size());
  for (std::size_t i = 0; i < files.size(); ++i) {
    out.push_back(first.try_emplace(listed_path(files[i]), i).first->second);
  }
  return out;
}

// ---- Digest files -----------------------------------------------------------

namespace {

// A name of a line that starts with '\': md5sum and its kin escape '\' and
// line ends there.
std::optional<std::string> unescape(std::string_view name) {
  std::string out;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (name[i] != '\\') {
      out += name[i];
      continue;
    }
    if (++i == name.size()) return std::nullopt;
    switch (name[i]) {
      case '\\': out += '\\'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      default: return std::nullopt;
    }
  }
  return out;
}

struct DigestTag {
  std::string_view tag;
  digest::Algorithm algorithm;
};
constexpr DigestTag DIGEST_TAGS[] = {{"MD5", digest::Algorithm::Md5},
                                     {"SHA1", digest::Algorithm::Sha1},
                                     {"SHA256", digest::Algorithm::Sha256}};

Result<NamedDigest> parse_digest_line(std::string_view line, std::uint64_t number) {
  const bool escaped = line.starts_with('\\');
  if (escaped) line.remove_prefix(1);
  std::string_view name, hex;
  const DigestTag* tagged = nullptr;
  const std::size_t paren = line.find(" (");
  const std::string_view tag = line.substr(0, paren);
  if (paren != std::string_view::npos &&
      all_of(tag, [](char c) { return (c >= 'A' && c <= 'Z') || is_digit(c); })) {
    // TAG (NAME) = HEX: the name may hold ") = ", the digest cannot.
    const std::size_t close = line.rfind(") = ");
    if (close == std::string_view::npos || close < paren + 2) {
      return line_error(number, "not a digest line (TAG (NAME) = HEX)");
    }
    const auto* known = std::find_if(std::begin(DIGEST_TAGS), std::end(DIGEST_TAGS),
                                     [&](const DigestTag& t) { return t.tag == tag; });
    if (known == std::end(DIGEST_TAGS)) {
      return line_error(number, common::quoted(tag) + " digests are not read: MD5, SHA1 and SHA256 are");
    }
    tagged = known;
    name = line.substr(paren + 2, close - paren - 2);
    hex = line.substr(close + 4);
  } else {
    // HEX, a blank, then ' ' (text) or '*' (binary), then the name.
    const std::size_t blank = line.find(' ');
    if (blank == std::string_view::npos || blank + 2 > line.size() ||
        (line[blank + 1] != ' ' && line[blank + 1] != '*')) {
      return line_error(number, "not a digest line (HEX  NAME, HEX *NAME or TAG (NAME) = HEX)");
    }
    hex = line.substr(0, blank);
    name = line.substr(blank + 2);
  }
  const auto digest = digest::parse_hex(hex);
  if (!digest) {
    return line_error(number, "bad digest " + common::quoted(hex) + ": not 32, 40 or 64 hexadecimal digits");
  }
  if (tagged != nullptr && digest->algorithm() != tagged->algorithm) {
    return line_error(number, "a " + std::string(tagged->tag) + " line with " + std::to_string(hex.size()) +
                                  " hexadecimal digits");
  }
  std::string unescaped(name);
  if (escaped) {
    auto plain = unescape(name);
    if (!plain) return line_error(number, "a bad escape in the name " + common::quoted(name));
    unescaped = std::move(*plain);
  }
  if (unescaped.empty()) return line_error(number, "a digest without a name");
  return NamedDigest{std::move(unescaped), *digest, number};
}

}  // namespace

Result<std::vector<NamedDigest>> parse_digests(std::string_view text) {
  std::vector<NamedDigest> digests;
  Lines lines(without_bom(text));
  std::string_view line;
  while (lines.next(line)) {
    if (is_empty_line(line) || line.front() == '#' || line.front() == ';') continue;
    auto digest = parse_digest_line(line, lines.number());
    if (!digest) return std::move(digest.error());
    digests.push_back(std::move(*digest));
  }
  return digests;
}

std::optional<RunError> join_digests(Listing& listing, std::span<const NamedDigest> digests,
                                     std::string_view what) {
  // Files by path: the first of each, and from each the next of its path.
  const std::vector<std::size_t> first = first_of_path(listing.files);
  std::unordered_map<std::string, std::size_t> by_path;
  std::vector<std::size_t> next(listing.files.size(), SIZE_MAX);
  std::vector<std::size_t> last(listing.files.size(), SIZE_MAX);
  for (std::size_t i = 0; i < listing.files.size(); ++i) {
    if (first[i] == i) {
      by_path.emplace(listed_path(listing.files[i]), i);
    } else {
      next[last[first[i]]] = i;
    }
    last[first[i]] = i;
  }
  // Changes go to a copy, so that an error leaves the listing as it was.
  std::vector<ListedFile> files = listing.files;
  const auto error = [&](const NamedDigest& d, const std::string& message) {
    return plain_error(std::string(what) + ", line " + std::to_string(d.line) + ": " + message);
  };
  for (const NamedDigest& d : digests) {
    std::string_view name = d.name;
    while (name.starts_with("./")) name.remove_prefix(2);
    const auto found = by_path.find(std::string(name));
    if (found == by_path.end()) return error(d, "no file of the listing is named " + common::quoted(d.name));
    for (std::size_t i = found->second; i != SIZE_MAX; i = next[i]) {
      auto& slot = digest_slot(files[i], d.digest.algorithm());
      if (slot && *slot != d.digest) {
        return error(d, std::string(digest::algorithm_name(d.digest.algorithm())) + " " + d.digest.hex() +
                            " of " + common::quoted(d.name) + " disagrees with " + slot->hex() +
                            ", given before");
      }
      slot = d.digest;
    }
  }
  listing.files = std::move(files);
  return std::nullopt;
}

}  // namespace gapseek
