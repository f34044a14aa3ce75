#pragma once

// The listing a set's owner has, read into the files of the set: each one's
// name, size and CRC-32, and its digests where the listing has them. A set
// is repaired from these records, so a listing is read strictly: a line
// that fits its format but cannot be read is refused with its number, never
// guessed at. Text in, records out: the caller reads the files.
//
// The formats, each recognised from the content, in this order:
//
//   Logiqx XML DAT      the first byte other than blanks (after a UTF-8 BOM)
//                       is '<'. The root is <datafile>; each <game> or
//                       <machine> (a name attribute) holds <rom name= size=
//                       crc= [md5= sha1= sha256=] [status=]>. A rom with
//                       status="nodump" and each <disk> are skipped; a rom
//                       outside a game, a game inside one, and a DOCTYPE
//                       that declares anything are refused.
//   ClrMamePro DAT      the first word is clrmamepro, game, machine or
//                       resource, followed by '('. Blocks of words and
//                       "quoted strings": game ( name "x" rom ( name "a b"
//                       size 1234 crc 89abcdef [md5 .. sha1 .. sha256 ..] ) ),
//                       machine and resource like game, other blocks passed
//                       over. A rom with "status nodump" or "flags nodump",
//                       and each disk, are skipped. A string has no escapes
//                       and ends on its line.
//   unzip -v listing    a line of the words Length Method Size Cmpr Date Time
//                       CRC-32 Name, then dashes, rows, dashes, totals. A
//                       row's name is the rest of the line after its CRC and
//                       two blanks (or a blank and unzip's '^'). A name
//                       ending in '/' is a directory: skipped (refused with
//                       a length). One archive: a second header is refused.
//   7z -slt listing     a line of ten dashes whose next line starts
//                       "Path = ". Before it, the archive's own block. After
//                       it, blocks of "Key = Value" lines apart by empty
//                       lines: Path, Size, CRC (8 hex digits), and for a
//                       directory "Folder = +" or a 'D' among the attribute
//                       letters before '_' (skipped). 7z stores no CRC for an
//                       empty file: a Size of 0 with no CRC, or an empty one,
//                       is CRC 00000000, the CRC-32 of no bytes; any other
//                       file without a CRC is refused.
//   SFV                 a line starting ';'. Lines "NAME CRC32", the CRC the
//                       last word; comments ";  SIZE  HH:MM.SS YYYY-MM-DD
//                       NAME" give sizes (SFV itself has none), and a file
//                       that no comment gives a size is refused. Other
//                       comments, and size comments of names without a
//                       line, are passed over.
//   SIZE CRC32 [DIGEST] NAME list
//                       the first line other than an empty one or a '#'
//                       comment (passed over anywhere) starts with a decimal
//                       digit. SIZE in decimal; DIGEST, 32, 40 or 64
//                       hexadecimal digits, when a name follows it; NAME
//                       the rest of the line, its blanks and all.
//
// Everywhere: a line may end in CR LF; empty lines are passed over; words
// are apart by blanks (spaces and tabs); sizes are decimal, up to 2^64 - 1.
// A CRC-32 is exactly 8 hexadecimal digits of either case: none of these
// formats writes one in decimal, so a CRC of other digits is refused. In a
// SIZE CRC32 list, which a person or a script may write, every CRC being
// decimal digits alone says the column may be decimal, and the list is
// refused at its first line; one CRC with a letter a-f reads the column as
// hexadecimal.
//
// Names are bytes, as the listing writes them (an XML DAT's decoded from
// its markup): spaces and non-UTF-8 bytes are kept; '\' is a byte like any
// other. The caller writes each file at its path (listed_path) inside an
// output directory, so a name or game that could leave it is refused with
// its line: empty, holding a NUL byte, starting with '/', or with an empty,
// "." or ".." component between its '/'s. Two files may share a path
// (first_of_path finds them): what that means is the caller's decision.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "digest/digest.h"
#include "gapseek/src/failure.h"

namespace gapseek {

// One file of a set, as its listing describes it.
struct ListedFile {
  std::string name;  // as the listing writes it; may hold spaces, '/', non-UTF-8 bytes
  std::string game;  // a DAT's game, machine or resource name; empty for the other formats
  std::uint64_t size = 0;
  std::uint32_t crc = 0;
  std::optional<digest::Digest> md5, sha1, sha256;
  std::uint64_t line = 0;  // the line it starts on, from 1 (an XML rom's: its tag's '<')
};

enum class ListingFormat { LogiqxDat, ClrMameProDat, UnzipList, SevenZipList, Sfv, Plain };

// "Logiqx XML DAT", "ClrMamePro DAT", "unzip -v listing", "7z -slt listing",
// "SFV", "SIZE CRC32 [DIGEST] NAME list".
[[nodiscard]] std::string_view format_name(ListingFormat format);

struct Listing {
  ListingFormat format;
  std::vector<ListedFile> files;  // in the listing's order
  std::uint64_t skipped = 0;      // entries left out on purpose (nodump roms, disks, directories), not errors
};

// The listing in text, its format recognised from the content. Errors
// (RunError::Plain): one that names every format when none fits; "line N:
// ..." for a line that fits the format but cannot be read. Linear in the
// text; an XML DAT is read as a stream (libxml2's reader, with no network,
// no DTD loaded and no entities substituted: the listing is outside input),
// so 100,000 roms cost their records alone. An XML DAT over 2 GiB is
// refused.
[[nodiscard]] Result<Listing> parse_listing(std::string_view text);

// Where a file goes inside the set's directory: game/name for a DAT's rom,
// else its name.
[[nodiscard]] std::string listed_path(const ListedFile& file);

// For each file, the index of the first file with the same listed_path: its
// own index when it is the first. Linear on average.
[[nodiscard]] std::vector<std::size_t> first_of_path(std::span<const ListedFile> files);

// A line of a digest file.
struct NamedDigest {
  std::string name;
  digest::Digest digest;
  std::uint64_t line;  // from 1
};

// The lines of a digest file: md5sum, sha1sum or sha256sum's "HEX  NAME"
// and "HEX *NAME" (the algorithm from the digest's length), and their BSD
// tag lines "MD5 (NAME) = HEX", "SHA1 (NAME) = HEX", "SHA256 (NAME) = HEX"
// (the algorithm from the tag, which the length must match). Either form
// started by '\' has its NAME escaped: "\\" for '\', "\n" for a line feed,
// "\r" for a carriage return. Empty lines and lines starting '#' or ';' are
// passed over; a line may end in CR LF. Errors: "line N: ...". Linear.
[[nodiscard]] Result<std::vector<NamedDigest>> parse_digests(std::string_view text);

// Each digest joined to the files of the listing whose listed_path is its
// name, byte for byte once a leading "./" is dropped (which no listed path
// has): it gives them their md5, sha1 or sha256. An error, naming `what`
// (the digest file, as messages show it), the line and the name, for a
// digest whose name no file has, and for one that disagrees with a digest
// of its algorithm that the file already has (from the listing, an earlier
// digest file, or an earlier line). On an error, the listing is left as it
// was. Linear on average in the files and digests.
[[nodiscard]] std::optional<RunError> join_digests(Listing& listing, std::span<const NamedDigest> digests,
                                                   std::string_view what);

}  // namespace gapseek
