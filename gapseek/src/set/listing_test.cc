/*
 * Feeds listings and digest files, written out as strings, to the listing reader and compares
 * every record and message it gives back. Good samples pass through sample(), which fills in bytes
 * a raw string shows badly, then parse_listing, then expect_files, which checks the result field
 * by field. Bad input goes through error_of or straight to the parser, and its message is compared
 * in full, so the wording and line numbers are fixed here too; only the XML parser's own words are
 * left open. The later tests go on from parsed listings to first_of_path and join_digests. The
 * tests share nothing but constants and helpers, so they can run in any order.
 */
#include "gapseek/src/set/listing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <iterator>
#include <string>
#include <vector>

namespace gapseek {
namespace {

// The digests of no bytes, known from their standards' test vectors: MD5
// (RFC 1321), SHA-1 and SHA-256 (FIPS 180).
constexpr std::string_view EMPTY_MD5 = "d41d8cd98f00b204e9800998ecf8427e";
constexpr std::string_view EMPTY_SHA1 = "da39a3ee5e6b4b0d3255bfef95601890afd80709";
constexpr std::string_view EMPTY_SHA256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
// Digests as listings write them: some in upper case.
constexpr std::string_view EMPTY_MD5_UPPER = "D41D8CD98F00B204E9800998ECF8427E";
// Given as a digest, this is expected back in lower case, as EMPTY_SHA256. The last row of the
// SIZE CRC32 list sample has no name after it, so there it is the file's name and is expected with
// its letters as written here.
constexpr std::string_view EMPTY_SHA256_MIXED =
    "E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855";

// The fields a test expects of one ListedFile, filled by position. The game comes before the name
// here, the reverse of ListedFile, and both are strings, so swapping them in a row still compiles
// and shows only as a failed comparison. The digests are views, which suits the constants above; a
// temporary string put there would be gone before the comparison.
struct WantFile {
  std::string game, name;
  std::uint64_t size;
  std::uint32_t crc;
  std::string_view md5, sha1, sha256;  // empty: none
  std::uint64_t line;
};

// Turns a missing digest into "", the value WantFile uses for none, so one string comparison
// checks both that a digest is there and what it is. The digits come back in lower case whatever
// the listing wrote.
std::string hex_or_empty(const std::optional<digest::Digest>& d) { return d ? d->hex() : ""; }

// Compares in the listing's order. The size check comes first because the loop indexes got by
// want's length; when it fails, ASSERT_EQ returns from this helper alone, and the calling test
// goes on to its next line.
void expect_files(const std::vector<ListedFile>& got, const std::vector<WantFile>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE("file " + std::to_string(i));
    EXPECT_EQ(got[i].game, want[i].game);
    EXPECT_EQ(got[i].name, want[i].name);
    EXPECT_EQ(got[i].size, want[i].size);
    EXPECT_EQ(got[i].crc, want[i].crc);
    EXPECT_EQ(hex_or_empty(got[i].md5), want[i].md5);
    EXPECT_EQ(hex_or_empty(got[i].sha1), want[i].sha1);
    EXPECT_EQ(hex_or_empty(got[i].sha256), want[i].sha256);
    EXPECT_EQ(got[i].line, want[i].line);
  }
}

// Gives a fixed text where the parse succeeds, so that input wrongly accepted shows up as a plain
// mismatch with the message wanted, without asking a successful result for its error.
std::string error_of(std::string_view text) {
  const auto got = parse_listing(text);
  return got.ok() ? "(parsed)" : got.error().message;
}

// A sample as a listing writes it: each line end CR LF, {MD5} {SHA1} and
// {SHA256} the digests of no bytes in upper or mixed case, {BIG} the largest
// size, {TAB} a tab, {SP} a space at a line's end, {FF} a byte that is no
// UTF-8 and {BOM} a UTF-8 byte order mark.
std::string sample(std::string_view text) {
  // None of these keys is the start of another, so their order does not matter. They are needed
  // because a raw string takes "\xFF" or "\t" as the characters written, and because a blank at a
  // line's end is easily lost in an editor.
  const std::pair<std::string_view, std::string_view> fills[] = {{"{MD5}", EMPTY_MD5_UPPER},
                                                                 {"{SHA1}", EMPTY_SHA1},
                                                                 {"{SHA256}", EMPTY_SHA256_MIXED},
                                                                 {"{BIG}", "18446744073709551615"},
                                                                 {"{TAB}", "\t"},
                                                                 {"{SP}", " "},
                                                                 {"{FF}", "\xFF"},
                                                                 {"{BOM}", "\xEF\xBB\xBF"},
                                                                 {"\n", "\r\n"}};
  std::string out;
  while (!text.empty()) {
    // Looks for a key only at the front of what is left of the text. Replacements go to out and
    // are not looked at again, so the line feed inside a new "\r\n" is not turned into a second
    // one.
    const auto* fill = std::find_if(std::begin(fills), std::end(fills),
                                    [&](const auto& f) { return text.starts_with(f.first); });
    // With no key at the front, one byte is copied as it is. Either branch takes at least one byte
    // off the text, so the loop ends.
    if (fill == std::end(fills)) {
      out += text.front();
      text.remove_prefix(1);
    } else {
      out += fill->second;
      text.remove_prefix(fill->first.size());
    }
  }
  return out;
}

// Each sample: names with spaces and a byte that is no UTF-8 where the
// format allows it, CRCs and digests in mixed case, the largest size, and
// entries the format leaves out on purpose.
TEST(ParseListing, ReadsEachFormatFieldByField) {
  struct Case {
    std::string_view text;
    ListingFormat format;
    std::vector<WantFile> files;
    std::uint64_t skipped;
  };
  const Case cases[] = {
      // The second rom's line is the one its tag starts on; libxml2 would give the next.
      {R"-(<?xml version="1.0"?>
<!DOCTYPE datafile PUBLIC "-//Logiqx//DTD ROM Management Datafile//EN" "http://www.logiqx.com/Dats/datafile.dtd">
<datafile>
  <header><name>A set</name><!-- a > b <game name="x"> --></header>
  <game name="Game One (Europe)">
    <description>Game One</description>
    <rom name="Game One (Europe).bin" size="1234" crc="89AbCdEf" md5="{MD5}" sha1="{SHA1}"/>
    <rom name="lost.bin" size="10" status="nodump"/>
  </game>
  <machine name="m 2">
    <rom name="d/a &amp; b.bin"
         size="{BIG}" crc="00000000" sha256="{SHA256}" status="baddump"/>
    <disk name="hd" sha1="{SHA1}"/>
  </machine>
</datafile>
)-",
       ListingFormat::LogiqxDat,
       {{"Game One (Europe)", "Game One (Europe).bin", 1234, 0x89ABCDEF, EMPTY_MD5, EMPTY_SHA1, "", 7},
        {"m 2", "d/a & b.bin", UINT64_MAX, 0, "", "", EMPTY_SHA256, 11}},
       2},
      // The resource's name follows its rom.
      {R"-(clrmamepro (
  name "A set"
  version 20270103
)

game (
  name "Game One (Europe)"
  description "Game One"
  rom ( name "Game One (Europe).bin" size 1234 crc 89AbCdEf md5 {MD5} sha1 {SHA1} )
  rom ( name lost.bin size 10 flags nodump )
)
resource (
  rom ( name "d/a{FF} b.bin" size {BIG} crc 00000000 sha256 {SHA256} )
  name bios
  disk ( name hd sha1 {SHA1} )
)
)-",
       ListingFormat::ClrMameProDat,
       {{"Game One (Europe)", "Game One (Europe).bin", 1234, 0x89ABCDEF, EMPTY_MD5, EMPTY_SHA1, "", 9},
        {"bios", "d/a\xFF b.bin", UINT64_MAX, 0, "", "", EMPTY_SHA256, 13}},
       2},
      // A name may start with a blank; '^' stands where unzip changed a name's case.
      {R"-(Archive:  set.zip
 Length   Method    Size  Cmpr    Date    Time   CRC-32   Name
--------  ------  ------- ---- ---------- ----- --------  ----
       5  Stored        5   0% 2027-01-03 12:12 3610a686  a b.txt
       0  Stored        0   0% 2027-01-03 12:12 00000000  d/
    1000  Defl:N       11  99% 2027-01-03 12:12 3B41c9e6   d/{FF} big
{BIG}  Stored {BIG}   0% 2027-01-03 12:12 ffffffff ^E.BIN
--------          -------  ---                            -------
    1005               16  98%                            4 files
)-",
       ListingFormat::UnzipList,
       {{"", "a b.txt", 5, 0x3610A686, "", "", "", 4},
        {"", " d/\xFF big", 1000, 0x3B41C9E6, "", "", "", 6},
        {"", "E.BIN", UINT64_MAX, 0xFFFFFFFF, "", "", "", 7}},
       1},
      // Directories by their attributes and by Folder; an empty file's CRC
      // left out, its blank too.
      {R"-(
7-Zip [64] 16.02 : Copyright (c) 1999-2016 Igor Pavlov : 2016-05-21

Listing archive: set.7z

--
Path = set.7z
Type = 7z

----------
Path = a b.txt
Size = 5
Packed Size = 9
Attributes = A_ -rw-r--r--
CRC = 3610A686

Path = d
Size = 0
Attributes = RD_ drwxr-xr-x
CRC ={SP}

Path = d/empty
Size = 0
Attributes = A_ -rw-r--r--
CRC =

Path = e
Folder = +

Path = d/{FF} big = x
Size = {BIG}
Folder = -
CRC = 3b41C9E6
)-",
       ListingFormat::SevenZipList,
       {{"", "a b.txt", 5, 0x3610A686, "", "", "", 11},
        {"", "d/empty", 0, 0, "", "", "", 22},
        {"", "d/\xFF big = x", UINT64_MAX, 0x3B41C9E6, "", "", "", 30}},
       2},
      // A size comment of a name that has no line says nothing; a BOM is no
      // part of the first line.
      {R"-({BOM}; written for a set
;      1234  12:12.00 2027-01-03 Game One (Europe).bin
;  {BIG}  04:15.33 2027-01-03 d/{FF} big.bin
; 7  04:15 2027-01-03 not listed.bin

Game One (Europe).bin 89AbCdEf
d/{FF} big.bin{TAB}00000000{SP}{SP}
)-",
       ListingFormat::Sfv,
       {{"", "Game One (Europe).bin", 1234, 0x89ABCDEF, "", "", "", 6},
        {"", "d/\xFF big.bin", UINT64_MAX, 0, "", "", "", 7}},
       0},
      // A digest's digits with no name after them are the name.
      {R"-(# size crc digest name
1234 89AbCdEf {MD5} Game One (Europe).bin

{BIG}{TAB}00000000  d/{FF} big.bin
5 3610a686 {SHA1} a
6 3610a686 {SHA256}
)-",
       ListingFormat::Plain,
       {{"", "Game One (Europe).bin", 1234, 0x89ABCDEF, EMPTY_MD5, "", "", 2},
        {"", "d/\xFF big.bin", UINT64_MAX, 0, "", "", "", 4},
        {"", "a", 5, 0x3610A686, "", EMPTY_SHA1, "", 5},
        {"", std::string(EMPTY_SHA256_MIXED), 6, 0x3610A686, "", "", "", 6}},
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(format_name(c.format));
    // sample() makes each line end CR LF, so every format is also tested for dropping the CR: one
    // left on would become part of a name or spoil a CRC at the end of a line. Line numbers stay
    // the same, as the count of line feeds does not change.
    const auto got = parse_listing(sample(c.text));
    ASSERT_TRUE(got.ok()) << got.error().message;
    EXPECT_EQ(got->format, c.format);
    expect_files(got->files, c.files);
    // Entries passed over must be counted as well as left out of files. The 7z sample, for one,
    // has two: "d", a directory by the D of its attributes, and "e", one by its Folder line.
    EXPECT_EQ(got->skipped, c.skipped);
  }
}

TEST(ParseListing, RefusesWhatItCannotReadWithItsLine) {
  // Starts with a blank so that it can be joined on after another attribute. The XML cases use it
  // to leave each rom wrong in one respect alone, so that the message checked is about that fault
  // and not about a missing CRC.
  const std::string crc = " crc=\"00000000\"";
  // The text is an owning string, not a view as in the test above, because several cases are
  // joined together from pieces and a view of such a temporary would dangle.
  struct Case {
    std::string text;
    std::string message;
  };
  // Many cases sit just past a limit. "0x123456" and "+9abcdef" are eight characters long and a C
  // number parser such as strtoul would take them, so checking the length alone is not enough.
  // 18446744073709551616 is 2^64, one more than the largest size. "a.bin 89abcdef" looks like SFV,
  // but with no line starting ';' it fits no format. The message may also name an earlier line
  // than the one where reading stops: a block never closed is reported at its opening word, and an
  // entry without a CRC at its Path.
  const Case cases[] = {
      {"",
       "the listing is none of the formats read: Logiqx XML DAT, ClrMamePro DAT, unzip -v listing, "
       "7z -slt listing, SFV, SIZE CRC32 [DIGEST] NAME list"},
      {"a.bin 89abcdef\nhello\n",
       "the listing is none of the formats read: Logiqx XML DAT, ClrMamePro DAT, "
       "unzip -v listing, 7z -slt listing, SFV, SIZE CRC32 [DIGEST] NAME list"},
      // Logiqx XML DAT
      {"<datafile>\n<game name=\"g\">\n<rom name=\"a\" size=\"1\"/>\n</game>\n</datafile>\n",
       "line 3: rom \"a\" has no crc"},
      {"<datafile>\n<game name=\"g\">\n<rom name=\"a\"" + crc + "/>\n</game>\n</datafile>\n",
       "line 3: rom \"a\" has no size"},
      {"<datafile>\n<game name=\"g\">\n<rom size=\"1\"" + crc + "/>\n</game>\n</datafile>\n",
       "line 3: a rom without a name"},
      {"<datafile>\n<game name=\"g\">\n<rom name=\"a\" size=\"1\" crc=\"0x123456\"/>\n</game>\n</datafile>\n",
       "line 3: bad CRC \"0x123456\": not 8 hexadecimal digits"},
      {"<datafile>\n<game name=\"g\">\n<rom name=\"a\" size=\"1\"" + crc + " sha1=\"" +
           std::string(EMPTY_MD5) + "\"/>\n</game>\n</datafile>\n",
       "line 3: bad sha1 \"" + std::string(EMPTY_MD5) + "\""},
      {"<datafile>\n<game name=\"g\">\n<rom name=\"../a\" size=\"1\"" + crc + "/>\n</game>\n</datafile>\n",
       "line 3: name \"../a\" has a \"..\" component"},
      {"<datafile>\n<game>\n</game>\n</datafile>\n", "line 2: <game> without a name"},
      {"<datafile>\n<rom name=\"a\" size=\"1\"" + crc + "/>\n</datafile>\n",
       "line 2: <rom> outside a <game> or <machine>"},
      // Cut short after a whole rom; a cut inside a tag is the parser's to name.
      {"<datafile>\n<game name=\"g\">\n<rom name=\"a\" size=\"1\"" + crc + "/>\n",
       "line 3: the XML ends before its <datafile> does"},
      {"<datafile>\n<game name=\"g\">\n<machine name=\"m\"/>\n</game>\n</datafile>\n",
       "line 3: <machine> inside the game of line 2"},
      {"<?xml version=\"1.0\"?>\n<mame>\n</mame>\n",
       "line 2: the XML's root is <mame>, not a DAT's <datafile>"},
      // Declared entities could expand without bound: refused before any is used.
      {"<!DOCTYPE datafile [\n<!ENTITY a \"aaaaaaaa\">\n]>\n<datafile>\n<game name=\"&a;\"/>\n</datafile>\n",
       "line 4: the DOCTYPE declares markup of its own, which a DAT has no use for"},
      // ClrMamePro DAT
      {"game (\n name g\n rom ( name a size 1 )\n)\n", "line 3: rom \"a\" has no crc"},
      {"game (\n name g\n rom ( name \"a size 1 crc 00000000 )\n)\n",
       "line 3: a string that does not end on its line"},
      {"game (\n name g\n rom ( name a size 1 crc 00000000 )\n",
       "line 1: \"game (\" is never closed: the listing ends first"},
      {"game (\n rom ( name a size 1 crc 00000000 )\n)\n", "line 1: a game without a name"},
      {"game (\n name g\n rom ( name a name b size 1 crc 00000000 )\n)\n",
       "line 3: the rom gives its name twice"},
      {"game (\n name \"../g\"\n)\n", "line 2: game name \"../g\" has a \"..\" component"},
      {"clrmamepro (\n name x\n)\ngame name g\n", "line 4: \"(\" expected after \"game\", not \"name\""},
      {"game (\n name g\n rom ( name a size 1 crc )\n)\n", "line 3: \"crc\" has no value: \")\" follows it"},
      // unzip -v
      {" Length   Method    Size  Cmpr    Date    Time   CRC-32   Name\n"
       "--------  ------  ------- ---- ---------- ----- --------  ----\n"
       "       5  Stored        5   0% 2027-01-03 12:12 3610a686  a\n",
       "line 3: the listing ends before its closing line of dashes"},
      {" Length   Method    Size  Cmpr    Date    Time   CRC-32   Name\n"
       "--------  ------  ------- ---- ---------- ----- --------  ----\n"
       "       5  Stored        5   0% 2027-01-03 12:12 3610a686 xa\n",
       "line 3: not a row of an unzip -v listing (Length Method Size Cmpr Date Time CRC-32  Name)"},
      {" Length   Method    Size  Cmpr    Date    Time   CRC-32   Name\n"
       "--------  ------  ------- ---- ---------- ----- --------  ----\n"
       "       5  Stored        5   0% 2027-01-03 12:12 3610a686  d/\n",
       "line 3: directory \"d/\" of length 5"},
      // 7z -slt
      {"----------\nPath = a\nSize = 1\nCRC = \n", "line 2: \"a\" has no CRC"},
      {"----------\nPath = a\nSize = 1\n", "line 2: \"a\" has no CRC"},
      {"----------\nPath = a\nSize = 1\nCRC = 00000000\nERROR: a.7z\n",
       "line 5: not a \"Key = Value\" line of a 7z -slt listing"},
      {"----------\nPath = a\nSize = 1\nSize = 2\n", "line 4: a second Size in the entry of line 2"},
      // SFV
      {"; 1  12:12.00 2027-01-03 a.bin\na.bin 00000000\nb.bin 00000000\n",
       "line 3: no size comment gives the size of \"b.bin\" (\"; SIZE HH:MM.SS YYYY-MM-DD NAME\"): an SFV "
       "has none"},
      {"; 1  12:12.00 2027-01-03 a.bin\n; 2  12:12.00 2027-01-03 a.bin\na.bin 00000000\n",
       "line 2: a second size for \"a.bin\", 2, after 1 on line 1"},
      {"; 1  12:12.00 2027-01-03 a.bin\na.bin 0000000\n",
       "line 2: bad CRC \"0000000\": not 8 hexadecimal digits"},
      {";\n00000000\n", "line 2: not an SFV line (NAME CRC32)"},
      // SIZE CRC32 [DIGEST] NAME
      {"1 89abcdef a\n1x 89abcdef b\n", "line 2: bad size \"1x\""},
      {"1 89abcdef a\n18446744073709551616 89abcdef b\n", "line 2: bad size \"18446744073709551616\""},
      {"1 89abcdef\n", "line 1: not a line of SIZE CRC32 [DIGEST] NAME"},
      {"1 89abcdef a\n2 +9abcdef b\n", "line 2: bad CRC \"+9abcdef\": not 8 hexadecimal digits"},
      // A decimal CRC column: 10 digits are no CRC in hexadecimal; 8 digits
      // on every line could be either.
      {"5 3632233996 a\n", "line 1: bad CRC \"3632233996\": not 8 hexadecimal digits"},
      {"# a list\n5 12345678 a\n6 01234567 b\n",
       "line 2: every CRC of the list is decimal digits alone, which may be a decimal CRC column: "
       "refused rather than read as hexadecimal"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The whole message is compared, so a change of wording in the parser has to be made here as
    // well. The texts hold their line feeds as written, without going through sample().
    EXPECT_EQ(error_of(c.text), c.message);
  }
}

// The parser's own words say what is wrong with the XML; the line is the
// point of the message.
TEST(ParseListing, RefusesMalformedXmlWithItsLine) {
  // Holds only the start of the message, since what follows the colon comes from libxml2 and may
  // differ between its releases.
  struct Case {
    std::string text;
    std::string prefix;
  };
  // Three ways to be malformed: the text stops inside an attribute value, an end tag does not
  // match the open one, and a byte is not valid in UTF-8, the encoding XML assumes when none is
  // declared.
  const Case cases[] = {
      {"<datafile>\n<game name=\"g\">\n<rom name=\"a\" size=\"1\" crc=\"0000", "line 3: malformed XML: "},
      {"<datafile>\n<game name=\"g\">\n</machine>\n</datafile>\n", "line 3: malformed XML: "},
      {"<datafile>\n<game name=\"a\xFF\"/>\n</datafile>\n", "line 2: malformed XML: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string message = error_of(c.text);
    // Taking the substring from 0 is fine for a message shorter than the prefix: it gives the
    // whole message, and the comparison fails with the message printed.
    EXPECT_EQ(message.substr(0, c.prefix.size()), c.prefix) << message;
    // Something must follow the prefix, or the user would learn the line but not what is wrong
    // with it.
    EXPECT_GT(message.size(), c.prefix.size());
  }
}

// The caller writes each file under its name inside a directory.
TEST(ParseListing, RefusesNamesThatLeaveTheDirectory) {
  struct Case {
    std::string name;
    std::string problem;  // empty: accepted
  };
  // Dots count only when they are a whole component, so "..a/b.." is accepted while "a/.." is not.
  // An empty component is found in the middle ("a//b") and at the end ("a/") alike. The name with
  // a NUL is built with its length, 3, because a string made from the bare literal would stop at
  // "a".
  const Case cases[] = {
      {"a/b c/d", ""},
      {"..a/b..", ""},
      {"a\\..\\b", ""},  // '\' is a byte of the name, no separator
      {"/etc/passwd", "name \"/etc/passwd\" is absolute"},
      {"..", "name \"..\" has a \"..\" component"},
      {"a/../../b", "name \"a/../../b\" has a \"..\" component"},
      {"a/..", "name \"a/..\" has a \"..\" component"},
      {"a//b", "name \"a//b\" has an empty component"},
      {"a/", "name \"a/\" has an empty component"},
      {"./a", "name \"./a\" has a \".\" component"},
      {std::string("a\0b", 3), "name \"a\\0b\" holds a NUL byte"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The name is the rest of a SIZE CRC32 line, so it reaches the check byte for byte, with
    // nothing to escape. The CRC has letters on purpose: with decimal digits alone, the list would
    // be refused for its CRC column before the name mattered.
    const auto got = parse_listing("1 89abcdef " + c.name + "\n");
    // Checks both directions at once: a name with a problem must be refused and one without must
    // be read. It also stops the test before the branches below ask the result for a value or an
    // error it does not have.
    ASSERT_EQ(got.ok(), c.problem.empty()) << (got.ok() ? "" : got.error().message);
    if (got.ok()) {
      EXPECT_EQ(got->files.at(0).name, c.name);
    } else {
      EXPECT_EQ(got.error().message, "line 1: " + c.problem);
    }
  }
  EXPECT_EQ(error_of("<datafile><game name=\"\"/></datafile>"), "line 1: empty game name");
  EXPECT_EQ(error_of("; 1 1:00 2027-01-03 /a\n/a 00000000\n"), "line 2: name \"/a\" is absolute");
}

TEST(ParseListing, ReadsAHundredThousandRomsQuickly) {
  constexpr int COUNT = 100'000;
  std::string text = "<?xml version=\"1.0\"?>\n<datafile>\n<game name=\"g\">\n";
  for (int i = 0; i < COUNT; ++i) {
    // Eight digits and the ending NUL. %08x pads with zeros, so rom 0 gets 00000000 and keeps the
    // exact eight digits a CRC needs.
    char crc[9];
    // Unsigned arithmetic wraps modulo 2^32, which keeps the product within eight digits. The
    // multiplier is odd, so different values of i give different CRCs.
    std::snprintf(crc, sizeof crc, "%08x", static_cast<unsigned>(i) * 2654435761u);
    text += "\t<rom name=\"r" + std::to_string(i) + ".bin\" size=\"" + std::to_string(i) + "\" crc=\"" + crc +
            "\"/>\n";
  }
  text += "</game>\n</datafile>\n";
  // Started after the text is built, so only the parse is timed, and on a steady clock, which a
  // change of the system's time does not disturb.
  const auto start = std::chrono::steady_clock::now();
  const auto got = parse_listing(text);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(got.ok()) << got.error().message;
  // Has to stop the test on a mismatch, since calling back() on an empty vector is undefined.
  ASSERT_EQ(got->files.size(), static_cast<std::size_t>(COUNT));
  const ListedFile& last = got->files.back();
  EXPECT_EQ(last.name, "r99999.bin");
  EXPECT_EQ(last.game, "g");
  EXPECT_EQ(last.size, 99'999u);
  // Written as the same wrapping product used to make the text, so the two must be changed
  // together.
  EXPECT_EQ(last.crc, 99'999u * 2654435761u);
  // Past 65535, where libxml2 keeps no line of an element.
  EXPECT_EQ(last.line, 100'003u);
  // Well under a second here; a reader that went quadratic would take minutes.
  EXPECT_LT(took, std::chrono::seconds(10));
}

TEST(FirstOfPath, FindsRepeatsOfAPathAndNotOfANameInAnotherGame) {
  // The paths are g1/a, g1/b, g2/a and g1/b again. The last rom comes from a second block named g1
  // and has another size and CRC, yet it still counts as a repeat of index 1: the path alone
  // decides. The name "a" under g2 is a different path and is its own first.
  const auto dat = parse_listing(
      "game ( name g1 rom ( name a size 1 crc 00000000 ) rom ( name b size 1 crc 00000000 ) )\n"
      "game ( name g2 rom ( name a size 1 crc 00000000 ) )\n"
      "game ( name g1 rom ( name b size 2 crc 11111111 ) )\n");
  ASSERT_TRUE(dat.ok()) << dat.error().message;
  EXPECT_EQ(listed_path(dat->files[2]), "g2/a");
  EXPECT_EQ(first_of_path(dat->files), (std::vector<std::size_t>{0, 1, 2, 1}));
  // The CRCs end in a letter so that the list is not refused as a possible decimal column; the DAT
  // above can use 00000000, as that rule is for this format alone. With no game, the path is the
  // bare name, with no '/' put before it.
  const auto plain = parse_listing("1 0000000a x\n1 0000000a y\n1 0000000a x\n");
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(listed_path(plain->files[0]), "x");
  EXPECT_EQ(first_of_path(plain->files), (std::vector<std::size_t>{0, 1, 0}));
}

TEST(ParseDigests, ReadsEachFormAndItsAlgorithm) {
  const std::string text = "# made by hand\r\n" + std::string(EMPTY_MD5) + "  a b.bin\r\n" +
                           std::string(EMPTY_SHA1) + " *bin\xFF.bin\r\n" + "\r\n" + "\\" +
                           std::string(EMPTY_SHA256) + "  back\\\\slash\\nline\\r\n" +
                           "MD5 (odd) = name) = " + std::string(EMPTY_MD5_UPPER) + "\n" +
                           "SHA1 (s p) = " + std::string(EMPTY_SHA1) + "\n" +
                           "\\SHA256 (c\\\\d) = " + std::string(EMPTY_SHA256_MIXED) + "\n";
  const auto got = parse_digests(text);
  ASSERT_TRUE(got.ok()) << got.error().message;
  struct Want {
    std::string name;
    std::string_view hex;
    std::uint64_t line;
  };
  const std::vector<Want> want = {
      {"a b.bin", EMPTY_MD5, 2},     {"bin\xFF.bin", EMPTY_SHA1, 3}, {"back\\slash\nline\r", EMPTY_SHA256, 5},
      {"odd) = name", EMPTY_MD5, 6}, {"s p", EMPTY_SHA1, 7},         {"c\\d", EMPTY_SHA256, 8}};
  ASSERT_EQ(got->size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ((*got)[i].name, want[i].name);
    EXPECT_EQ((*got)[i].digest.hex(), want[i].hex);
    EXPECT_EQ((*got)[i].line, want[i].line);
  }
  EXPECT_EQ((*got)[2].digest.algorithm(), digest::Algorithm::Sha256);
}

TEST(ParseDigests, RefusesBadLinesWithTheirLine) {
  const std::string md5(EMPTY_MD5);
  struct Case {
    std::string text;
    std::string message;
  };
  // One blank between digest and name is not enough, and two blanks with nothing after them get a
  // message of their own. A digest of 128 digits is refused in both forms. In the escape cases the
  // message escapes the name it shows: a\tb in the file appears as a\\tb, and both are doubled
  // once more in these literals.
  const Case cases[] = {
      {md5 + "  a\nxyz  b\n", "line 2: bad digest \"xyz\": not 32, 40 or 64 hexadecimal digits"},
      {std::string(128, 'a') + "  a\n",
       "line 1: bad digest \"" + std::string(128, 'a') + "\": not 32, 40 or 64 hexadecimal digits"},
      {md5 + " a\n", "line 1: not a digest line (HEX  NAME, HEX *NAME or TAG (NAME) = HEX)"},
      {md5 + "\n", "line 1: not a digest line (HEX  NAME, HEX *NAME or TAG (NAME) = HEX)"},
      {md5 + "  \n", "line 1: a digest without a name"},
      {"SHA1 (a) = " + md5 + "\n", "line 1: a SHA1 line with 32 hexadecimal digits"},
      {"SHA512 (a) = " + std::string(128, '0') + "\n",
       "line 1: \"SHA512\" digests are not read: MD5, SHA1 and SHA256 are"},
      {"MD5 (a) " + md5 + "\n", "line 1: not a digest line (TAG (NAME) = HEX)"},
      {"\\" + md5 + "  a\\tb\n", "line 1: a bad escape in the name \"a\\\\tb\""},
      {"\\" + md5 + "  a\\\n", "line 1: a bad escape in the name \"a\\\\\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto got = parse_digests(c.text);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message, c.message);
  }
}

TEST(JoinDigests, GivesEachFileOfThePathItsDigestAndRefusesDisagreement) {
  const std::string md5(EMPTY_MD5), sha1(EMPTY_SHA1), other_md5(32, '1');
  // Two of the three roms share the path g/a, and only the first of them has an MD5 from the
  // listing. A digest for g/a therefore has to agree with one file and be added to the other. The
  // middle rom starts with no digests at all.
  const auto listing_text =
      "game ( name g rom ( name a size 0 crc 00000000 md5 " + md5 +
      " ) rom ( name \"b c\" size 0 crc 00000000 ) rom ( name a size 0 crc 00000000 ) )\n";
  const auto parsed = parse_listing(listing_text);
  ASSERT_TRUE(parsed.ok()) << parsed.error().message;

  // Agreeing with the listing, and given to both files of path g/a.
  Listing listing = *parsed;
  // The "./" is dropped before the lookup, the blank in "g/b c" needs no quoting, and the tag line
  // gives g/a a second digest of another algorithm, which is no disagreement.
  const auto digests = parse_digests(md5 + "  ./g/a\n" + md5 + "  g/b c\nSHA1 (g/a) = " + sha1 + "\n");
  ASSERT_TRUE(digests.ok());
  ASSERT_EQ(join_digests(listing, *digests, "\"sums\""), std::nullopt);
  EXPECT_EQ(hex_or_empty(listing.files[0].md5), md5);
  EXPECT_EQ(hex_or_empty(listing.files[1].md5), md5);
  // This rom had no MD5 in the listing, so the value can only have come from the join, which must
  // reach every file of a path and not just the first.
  EXPECT_EQ(hex_or_empty(listing.files[2].md5), md5);
  EXPECT_EQ(hex_or_empty(listing.files[0].sha1), sha1);
  EXPECT_EQ(hex_or_empty(listing.files[2].sha1), sha1);
  EXPECT_EQ(hex_or_empty(listing.files[1].sha1), "");

  struct Case {
    std::string digests;
    std::string message;
  };
  const Case cases[] = {
      {md5 + "  a\n", "\"sums\", line 1: no file of the listing is named \"a\""},
      {md5 + "  g/b c\n" + md5 + "  g/x\n", "\"sums\", line 2: no file of the listing is named \"g/x\""},
      {other_md5 + "  g/a\n",
       "\"sums\", line 1: md5 " + other_md5 + " of \"g/a\" disagrees with " + md5 + ", given before"},
      {md5 + "  g/b c\n" + other_md5 + "  g/b c\n",
       "\"sums\", line 2: md5 " + other_md5 + " of \"g/b c\" disagrees with " + md5 + ", given before"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.digests);
    // A fresh copy for each case, so that digests joined in one cannot reach the next. files[1],
    // "b c", has no MD5 in it, so one found there after the error would be left over from a first
    // line that fitted.
    Listing target = *parsed;
    const auto bad = parse_digests(c.digests);
    ASSERT_TRUE(bad.ok());
    const auto error = join_digests(target, *bad, "\"sums\"");
    ASSERT_TRUE(error);
    EXPECT_EQ(error->message, c.message);
    // Left as it was: the first line's digest, though it fit, is not kept.
    EXPECT_EQ(hex_or_empty(target.files[1].md5), "");
  }
}

}  // namespace
}  // namespace gapseek
