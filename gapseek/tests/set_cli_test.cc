// Runs the built gapseek --set on a set of real files: copies good, cut at
// either end, with a flipped bit, with a copier's header, absent; the
// listings made here from the good copies in each format; the source a tar
// and an ext4 image of the good copies.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "common/testing/run_program.h"
#include "digest/digest.h"
#include "digest/testing/md5_hex.h"

namespace {

namespace fs = std::filesystem;
using testing_support::crc_of;
using testing_support::hex32;
using testing_support::Outcome;
using testing_support::read_file;
using testing_support::system_program;
using testing_support::TempDir;
using testing_support::write_file;

Outcome gapseek(const std::vector<std::string>& args) {
  return testing_support::run_program(GAPSEEK_PATH, args);
}

// A digest by OpenSSL's own implementation, apart from the program's.
std::string hex_digest(digest::Algorithm algorithm, const std::string& bytes) {
  const EVP_MD* md = algorithm == digest::Algorithm::Md5    ? EVP_md5()
                     : algorithm == digest::Algorithm::Sha1 ? EVP_sha1()
                                                            : EVP_sha256();
  return testing_support::openssl_hex(md, bytes);
}

// Real files of many sizes every machine that runs this has: the shared
// libraries this test has loaded, and this program, each cut to at most
// 1 MiB so that the test stays quick.
std::vector<std::string> real_files() {
  std::vector<std::string> paths{GAPSEEK_PATH};
  std::ifstream maps("/proc/self/maps");
  std::set<std::string> seen;
  for (std::string line; std::getline(maps, line);) {
    const std::size_t slash = line.find('/');
    if (slash == std::string::npos || line.find(".so") == std::string::npos) continue;
    const std::string path = line.substr(slash);
    if (seen.insert(path).second && fs::is_regular_file(path)) paths.push_back(path);
  }
  std::vector<std::string> files;
  for (const std::string& path : paths) {
    std::string bytes = read_file(path);
    bytes.resize(std::min<std::size_t>(bytes.size(), 1 << 20));
    if (bytes.size() > 4096) files.push_back(std::move(bytes));
    if (files.size() == 7) break;
  }
  return files;
}

// What the test does to a file's copy.
enum class Damage { None, CutStart, CutEnd, FlippedBit, Header, NoCopy };
constexpr Damage DAMAGES[] = {Damage::None,   Damage::CutStart, Damage::CutEnd, Damage::FlippedBit,
                              Damage::Header, Damage::NoCopy,   Damage::CutEnd};

struct SetFile {
  std::string name;
  std::string bytes;
  Damage damage;
  std::uint64_t cut = 0;  // bytes cut from a cut copy
};

// A set: its files, the good copies, the damaged copies, a tar and an
// ext4 image of the good ones, and one more file listed that is nowhere.
class SetCli : public ::testing::Test {
 protected:
  void SetUp() override {
    tar_ = system_program("tar");
    if (!tar_) GTEST_SKIP() << "tar is needed to make the source";
    const auto contents = real_files();
    ASSERT_GE(contents.size(), 4u);
    fs::create_directories(dir_ / "good");
    fs::create_directories(dir_ / "copies");
    for (std::size_t i = 0; i < contents.size(); ++i) {
      SetFile f{"file " + std::to_string(i) + ".bin", contents[i], DAMAGES[i % std::size(DAMAGES)]};
      f.cut = 1000 + 37 * i;
      write_file(dir_ / "good" / f.name, f.bytes);
      std::string copy = f.bytes;
      switch (f.damage) {
        case Damage::None: break;
        case Damage::CutStart: copy.erase(0, f.cut); break;
        case Damage::CutEnd: copy.resize(copy.size() - f.cut); break;
        case Damage::FlippedBit: copy[100] = static_cast<char>(copy[100] ^ 0x08); break;
        case Damage::Header: copy = std::string(512, '\0') + copy; break;
        case Damage::NoCopy: break;
      }
      if (f.damage != Damage::NoCopy) write_file(dir_ / "copies" / f.name, copy);
      files_.push_back(std::move(f));
    }
    const Outcome tar = testing_support::run_program(
        *tar_, {"-cf", (dir_ / "set.tar").string(), "-C", (dir_ / "good").string(), "."});
    ASSERT_EQ(tar.status, 0) << tar.err;
    tar_bytes_ = read_file(dir_ / "set.tar");
    // Listed, and nowhere: not in the copies, not in the source.
    ghost_ = {"ghost.bin", std::string(5000, 'g'), Damage::NoCopy};
  }

  // The verdict a listing with digests gives each file, from where the
  // source holds the bytes it lacks (the last place: the one written).
  std::string verdict(const SetFile& f, const std::string& source) const {
    const auto at = [&](std::string_view bytes) { return source.rfind(bytes); };
    switch (f.damage) {
      case Damage::None: return "good";
      case Damage::CutStart: {
        const std::size_t from = at(std::string_view(f.bytes).substr(0, f.cut));
        if (from == std::string::npos) return "not found";
        return "repaired (missing start, " + std::to_string(f.cut) + " bytes from " + std::to_string(from) +
               ")";
      }
      case Damage::CutEnd: {
        const std::size_t from = at(std::string_view(f.bytes).substr(f.bytes.size() - f.cut));
        if (from == std::string::npos) return "not found";
        return "repaired (missing end, " + std::to_string(f.cut) + " bytes from " + std::to_string(from) +
               ")";
      }
      case Damage::FlippedBit: {
        char change[64];
        const auto b = static_cast<unsigned char>(f.bytes[100]);
        std::snprintf(change, sizeof change, "flip bit 3 of byte 100 (0x%02x -> 0x%02x)", b ^ 0x08, b);
        return std::string("repaired (") + change + ")";
      }
      case Damage::Header: return "repaired (cut 512 bytes at 0)";
      case Damage::NoCopy: {
        const std::size_t from = at(f.bytes);
        return from == std::string::npos ? "no copy and not in the source"
                                         : "found whole at " + std::to_string(from);
      }
    }
    return {};
  }

  // The report's lines for files, each verdict from verdict_of, and its
  // summary's start.
  static std::string lines(const std::vector<SetFile>& files,
                           const std::function<std::string(const SetFile&)>& verdict_of) {
    std::string text;
    for (const SetFile& f : files) text += "\"" + f.name + "\": " + verdict_of(f) + "\n";
    return text;
  }

  // Every file but the good copies and the ghost is in out byte for byte;
  // nothing else is.
  void expect_repaired_in(const fs::path& out, const std::vector<SetFile>& files) const {
    std::set<std::string> want;
    for (const SetFile& f : files) {
      if (f.damage == Damage::None || f.name == ghost_.name) continue;
      want.insert(f.name);
      EXPECT_TRUE(read_file(out / f.name) == f.bytes) << f.name;
    }
    std::set<std::string> got;
    for (const auto& entry : fs::directory_iterator(out)) got.insert(entry.path().filename().string());
    EXPECT_EQ(got, want);
  }

  std::string logiqx(const std::vector<SetFile>& files) const {
    std::string xml = "<?xml version=\"1.0\"?>\n<datafile>\n<header><name>test set</name></header>\n";
    for (const SetFile& f : files) {
      xml += "<game name=\"" + f.name.substr(0, f.name.size() - 4) + "\">\n  <rom name=\"" + f.name +
             "\" size=\"" + std::to_string(f.bytes.size()) + "\" crc=\"" + hex32(crc_of(f.bytes)) +
             "\" md5=\"" + hex_digest(digest::Algorithm::Md5, f.bytes) + "\" sha1=\"" +
             hex_digest(digest::Algorithm::Sha1, f.bytes) + "\"/>\n</game>\n";
    }
    return xml + "</datafile>\n";
  }
  std::string clrmamepro(const std::vector<SetFile>& files) const {
    std::string dat = "clrmamepro (\n\tname \"test set\"\n)\n\n";
    for (const SetFile& f : files) {
      dat += "game (\n\tname \"" + f.name.substr(0, f.name.size() - 4) + "\"\n\trom ( name \"" + f.name +
             "\" size " + std::to_string(f.bytes.size()) + " crc " + hex32(crc_of(f.bytes)) + " md5 " +
             hex_digest(digest::Algorithm::Md5, f.bytes) + " sha1 " +
             hex_digest(digest::Algorithm::Sha1, f.bytes) + " )\n)\n\n";
    }
    return dat;
  }
  std::string unzip_list(const std::vector<SetFile>& files) const {
    std::string text =
        "Archive:  set.zip\n Length   Method    Size  Cmpr    Date    Time   CRC-32   Name\n"
        "--------  ------  ------- ---- ---------- ----- --------  ----\n";
    std::uint64_t total = 0;
    for (const SetFile& f : files) {
      char row[128];
      std::snprintf(row, sizeof row, "%8zu  Stored  %7zu   0%% 2027-01-03 12:00 %s  ", f.bytes.size(),
                    f.bytes.size(), hex32(crc_of(f.bytes)).c_str());
      text += row + f.name + "\r\n";
      total += f.bytes.size();
    }
    return text + "--------          -------  ---                            -------\n" +
           std::to_string(total) + "  " + std::to_string(total) + "   0%                            " +
           std::to_string(files.size()) + " files\n";
  }
  std::string sha256sums(const std::vector<SetFile>& files) const {
    std::string text;
    for (const SetFile& f : files)
      text += hex_digest(digest::Algorithm::Sha256, f.bytes) + "  " + f.name + "\n";
    return text;
  }
  std::string sfv(const std::vector<SetFile>& files) const {
    std::string text = "; made for the test\n;\n";
    for (const SetFile& f : files) {
      text += ";  " + std::to_string(f.bytes.size()) + "  12:00.00 2027-01-03 " + f.name + "\n";
    }
    for (const SetFile& f : files) text += f.name + " " + hex32(crc_of(f.bytes)) + "\n";
    return text;
  }

  TempDir dir_;
  std::optional<std::string> tar_;
  std::vector<SetFile> files_;
  SetFile ghost_;
  std::string tar_bytes_;
};

// Each listing with digests: every repairable file written byte for byte,
// the good copies left, every verdict as it is; status 0, and 3 once a
// file is listed that is nowhere.
TEST_F(SetCli, RepairsTheSetFromEachListingWithDigests) {
  struct Case {
    std::string name, listing;
    std::vector<std::string> extra;
  };
  write_file(dir_ / "sums", sha256sums(files_));
  const Case cases[] = {
      {"logiqx.dat", logiqx(files_), {}},
      {"clrmamepro.dat", clrmamepro(files_), {}},
      {"unzip.txt", unzip_list(files_), {"--digests", (dir_ / "sums").string()}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(dir_ / c.name, c.listing);
    const fs::path out = dir_ / ("out-" + c.name);
    fs::create_directory(out);
    std::vector<std::string> args{"--set"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    for (const auto& a :
         {(dir_ / c.name).string(), (dir_ / "copies").string(), (dir_ / "set.tar").string(), out.string()}) {
      args.push_back(a);
    }
    const Outcome got = gapseek(args);
    EXPECT_EQ(got.err, "");
    EXPECT_EQ(got.status, 0);
    const std::string want = lines(files_, [&](const SetFile& f) { return verdict(f, tar_bytes_); });
    EXPECT_EQ(got.out.substr(0, want.size()), want);
    EXPECT_TRUE(got.out.find("\n" + std::to_string(files_.size()) + " files: ") != std::string::npos)
        << got.out;
    expect_repaired_in(out, files_);
  }
}

// A listing with nothing but CRC-32s: nothing is written that a digest
// does not confirm; each candidate is reported with its chance; the JSON
// says the same; --accept-crc-only writes them.
TEST_F(SetCli, WritesCrcOnlyCandidatesOnlyWhenAskedAndSaysTheirChance) {
  std::vector<SetFile> listed = files_;
  listed.push_back(ghost_);
  write_file(dir_ / "set.sfv", sfv(listed));
  const fs::path out = dir_ / "out";
  fs::create_directory(out);
  const std::vector<std::string> base{(dir_ / "set.sfv").string(), (dir_ / "copies").string(),
                                      (dir_ / "set.tar").string(), out.string()};
  std::vector<std::string> args{"--set", "--json"};
  args.insert(args.end(), base.begin(), base.end());
  const Outcome got = gapseek(args);
  EXPECT_EQ(got.err, "");
  EXPECT_EQ(got.status, 3);
  EXPECT_TRUE(fs::is_empty(out));
  const auto json = nlohmann::json::parse(got.out);
  EXPECT_EQ(json["schema"], 1);
  EXPECT_EQ(json["listing_format"], "SFV");
  ASSERT_EQ(json["files"].size(), listed.size());
  for (std::size_t i = 0; i < listed.size(); ++i) {
    const SetFile& f = listed[i];
    const auto& r = json["files"][i];
    SCOPED_TRACE(f.name);
    EXPECT_EQ(r["name"], f.name);
    EXPECT_EQ(r["expected"]["size"], f.bytes.size());
    EXPECT_EQ(r["expected"]["crc32"], hex32(crc_of(f.bytes)));
    const std::string kind = f.name == ghost_.name      ? "absent"
                             : f.damage == Damage::None ? "good"
                                                        : "crc_only";
    EXPECT_EQ(r["verdict"], kind);
    EXPECT_EQ(r["written"], false);
    if (kind == "crc_only") {
      EXPECT_GT(r["chance"].get<double>(), 0.0);
    }
  }
  EXPECT_EQ(json["summary"]["absent"], 1);
  EXPECT_EQ(json["summary"]["all_done"], false);

  args = {"--set", "--accept-crc-only"};
  args.insert(args.end(), base.begin(), base.end());
  const Outcome accepted = gapseek(args);
  EXPECT_EQ(accepted.err, "");
  EXPECT_EQ(accepted.status, 3);  // the ghost
  expect_repaired_in(out, listed);
  EXPECT_TRUE(accepted.out.find("\"ghost.bin\": no copy and not in the source\n") != std::string::npos)
      << accepted.out;
}

// Without an output directory nothing is written: the run says what it
// would do. From an ext4 image of the good copies, as a rescue would
// search one.
TEST_F(SetCli, ADryRunSaysWhatItWouldWriteFromAnImage) {
  const auto mkfs = system_program("mkfs.ext4");
  if (!mkfs) GTEST_SKIP() << "mkfs.ext4 (e2fsprogs) is needed to make the image";
  const Outcome made =
      testing_support::run_program(*mkfs, {"-q", "-F", "-t", "ext4", "-b", "4096", "-d",
                                           (dir_ / "good").string(), (dir_ / "set.img").string(), "24M"});
  ASSERT_EQ(made.status, 0) << made.err;
  // Where the image does not hold a file's bytes in one piece (its blocks
  // of zeros left as holes), the file is not found: said so.
  const std::string image = read_file(dir_ / "set.img");
  write_file(dir_ / "set.dat", logiqx(files_));
  const Outcome got = gapseek(
      {"--set", (dir_ / "set.dat").string(), (dir_ / "copies").string(), (dir_ / "set.img").string()});
  EXPECT_EQ(got.err, "");
  const std::string want = lines(files_, [&](const SetFile& f) {
    std::string v = verdict(f, image);
    if (v.starts_with("repaired")) v = "repairable" + v.substr(8);
    if (v.starts_with("repairable") || v.starts_with("found")) v += ", not written: no output directory";
    return v;
  });
  EXPECT_EQ(got.out.substr(0, want.size()), want);
  EXPECT_TRUE(got.out.ends_with("; a dry run: nothing written\n")) << got.out;
}

}  // namespace

namespace {

// What the run refuses before the source is opened, each with its
// message, status 1 and nothing written or printed; a wrong command line,
// status 2.
TEST(SetCliChecks, RefusesBeforeTheSourceIsOpened) {
  const TempDir dir;
  const std::string d = dir.path().string();
  fs::create_directories(dir / "copies");
  fs::create_directories(dir / "out");
  fs::create_directories(dir / "copies" / "inner");
  write_file(dir / "copies" / "a.bin", "short");
  write_file(dir / "source", "the source bytes");
  const std::string a = "16 " + hex32(crc_of("the source bytes")) + " a.bin\n";
  write_file(dir / "list", a);
  write_file(dir / "twice",
             a + "3 00000000 b.bin\n" + a + "17 " + hex32(crc_of("the source bytes")) + " a.bin\n");
  write_file(dir / "named-source", "16 " + hex32(crc_of("the source bytes")) + " source\n");
  write_file(dir / "nonsense", "hello world\n");
  const std::string usage =
      "Usage:\n  gapseek --set [--skip-unreadable] [--digests FILE]... [--json]\n"
      "        [--accept-crc-only] [--max-flips 1|2|3]\n"
      "        <listing> <copies_dir> <source_file> [<out_dir>]\n";
  struct Case {
    std::vector<std::string> args;
    std::string err;
    int status;
  };
  const Case cases[] = {
      {{d + "/twice", d + "/copies", d + "/source", d + "/out"},
       "Error: the listing names \"a.bin\" twice, on lines 1 and 4, as different files\n",
       1},
      {{d + "/list", d + "/copies", d + "/source", d + "/copies/inner"},
       "Error: output directory \"" + d + "/copies/inner\" is inside the copies directory \"" + d +
           "/copies\"\n",
       1},
      {{d + "/list", d + "/copies", d + "/source", d + "/missing"},
       "\nerror opening output directory \"" + d +
           "/missing\": Os { code: 2, kind: NotFound, message: \"No such file or directory\" }\n\n",
       1},
      {{d + "/list", d + "/copies", d + "/source", d + "/list"},
       "Error: output directory \"" + d + "/list\" is not a directory\n",
       1},
      {{d + "/named-source", d + "/copies", d + "/source", d},
       "Error: output_file \"" + d + "/source\" is the same file as source_file \"" + d + "/source\"\n",
       1},
      {{d + "/list", d + "/copies", d + "/nowhere", d + "/out"},
       "\nerror opening source file \"" + d +
           "/nowhere\": Os { code: 2, kind: NotFound, message: \"No such file or directory\" }\n\n",
       1},
      {{"--json", d + "/list", d + "/copies"}, "\nError: not enough args\n\n" + usage, 2},
      {{"--digests"}, "\nError: --digests needs a file\n\n" + usage, 2},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args{"--set"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(args.back());
    const Outcome got = gapseek(args);
    EXPECT_EQ(got.out, "");
    EXPECT_EQ(got.err, c.err);
    EXPECT_EQ(got.status, c.status);
  }
  EXPECT_TRUE(fs::is_empty(dir / "out"));
  EXPECT_EQ(read_file(dir / "source"), "the source bytes");
  // --set among a single run's arguments is a file's name, not the option.
  const Outcome single = gapseek({"missing-end", "--set", "100", "abc"});
  EXPECT_EQ(single.err,
            "\nerror opening input file \"--set\": Os { code: 2, kind: NotFound, message: \"No such file or "
            "directory\" }\n\n");
  EXPECT_EQ(single.status, 1);
  // A listing of no known format names them all.
  const Outcome got = gapseek({"--set", d + "/nonsense", d + "/copies", d + "/source", d + "/out"});
  EXPECT_EQ(got.status, 1);
  EXPECT_TRUE(got.err.starts_with("Error: listing \"" + d + "/nonsense\": ")) << got.err;
  EXPECT_NE(got.err.find("Logiqx XML DAT"), std::string::npos) << got.err;
}

}  // namespace

namespace {

// A DAT whose games have directories among the copies: each rom looked up
// and written under its game's, so two games' roms of one name stay apart.
TEST(SetCliGames, KeepsEachGamesRomsInItsDirectory) {
  const TempDir dir;
  std::string a(3000, '\0'), b(4000, '\0');
  for (std::size_t i = 0; i < a.size(); ++i) a[i] = static_cast<char>(i * 7 + 1);
  for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<char>(i * 13 + 5);
  fs::create_directories(dir / "copies" / "Game A");
  fs::create_directories(dir / "copies" / "Game B");
  fs::create_directories(dir / "out");
  write_file(dir / "copies" / "Game A" / "prg.bin", a.substr(0, 2000));
  write_file(dir / "copies" / "Game B" / "prg.bin", b);
  write_file(dir / "source", "xx" + a + "yy" + b);
  std::string dat = "<?xml version=\"1.0\"?>\n<datafile>\n";
  for (const auto& [game, bytes] : {std::pair{"Game A", a}, std::pair{"Game B", b}}) {
    dat += std::string("<game name=\"") + game + "\"><rom name=\"prg.bin\" size=\"" +
           std::to_string(bytes.size()) + "\" crc=\"" + hex32(crc_of(bytes)) + "\" sha1=\"" +
           hex_digest(digest::Algorithm::Sha1, bytes) + "\"/></game>\n";
  }
  write_file(dir / "set.dat", dat + "</datafile>\n");
  const Outcome got = gapseek({"--set", (dir / "set.dat").string(), (dir / "copies").string(),
                               (dir / "source").string(), (dir / "out").string()});
  EXPECT_EQ(
      got.out,
      "\"Game A/prg.bin\": repaired (missing end, 1000 bytes from 2002)\n"
      "\"Game B/prg.bin\": good\n"
      "2 files: 1 good, 1 repaired, 0 found whole, 0 CRC-32 only, 0 not found, 0 no copy and not in the "
      "source\n");
  EXPECT_EQ(got.err, "");
  EXPECT_EQ(got.status, 0);
  EXPECT_EQ(read_file(dir / "out" / "Game A" / "prg.bin"), a);
  EXPECT_FALSE(fs::exists(dir / "out" / "Game B"));
}

}  // namespace

namespace {

// A small set made here: its files' bytes, the source holding them, and
// a listing of each by size, CRC-32 and (where given) SHA-1.
class SmallSet : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_ / "copies");
    fs::create_directories(dir_ / "out");
  }
  static std::string bytes_of(unsigned seed, std::size_t n) {
    std::string s(n, '\0');
    std::uint32_t x = seed * 2654435761u + 1;
    for (auto& c : s) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      c = static_cast<char>(x);
    }
    return s;
  }
  static std::string line(const std::string& name, const std::string& bytes, bool digest = true) {
    return std::to_string(bytes.size()) + " " + hex32(crc_of(bytes)) + " " +
           (digest ? hex_digest(digest::Algorithm::Sha1, bytes) + " " : "") + name + "\n";
  }
  Outcome set(const std::vector<std::string>& options, bool out = true) const {
    std::vector<std::string> args{"--set"};
    args.insert(args.end(), options.begin(), options.end());
    for (const auto& a : {(dir_ / "list").string(), (dir_ / "copies").string(), (dir_ / "source").string()}) {
      args.push_back(a);
    }
    if (out) args.push_back((dir_ / "out").string());
    return gapseek(args);
  }
  TempDir dir_;
};

// No output reaches a copy, another file's output or the source through a
// link in the output directory: each is refused before anything is
// written, and the source is named as the source.
TEST_F(SmallSet, LinksInTheOutputDirectoryReachNoCopyNorAnotherOutput) {
  const std::string a = bytes_of(1, 5000), b = bytes_of(2, 4000);
  write_file(dir_ / "copies" / "a.bin", a.substr(0, 3000));
  write_file(dir_ / "copies" / "b.bin", b);
  write_file(dir_ / "source", "xx" + a + "yy" + b);
  write_file(dir_ / "list", line("a.bin", a) + line("b.bin", b) + line("c.bin", b.substr(0, 100)));
  const std::string out = (dir_ / "out").string();
  struct Case {
    std::string link, to, err;
  };
  const Case cases[] = {
      {"a.bin", "../copies/b.bin",
       "Error: output \"" + out + "/a.bin\" is the copy \"" + (dir_ / "copies" / "b.bin").string() + "\"\n"},
      {"a.bin", "c.bin", "Error: output \"" + out + "/c.bin\" is also the output \"" + out + "/a.bin\"\n"},
      {"a.bin", "../source",
       "Error: output_file \"" + out + "/a.bin\" is the same file as source_file \"" +
           (dir_ / "source").string() + "\"\n"},
      {"a.bin", "../list",
       "Error: output \"" + out + "/a.bin\" is the listing \"" + (dir_ / "list").string() + "\"\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.to);
    fs::remove(dir_ / "out" / c.link);
    fs::create_symlink(c.to, dir_ / "out" / c.link);
    const Outcome got = set({});
    EXPECT_EQ(got.err, c.err);
    EXPECT_EQ(got.out, "");
    EXPECT_EQ(got.status, 1);
    EXPECT_EQ(read_file(dir_ / "copies" / "b.bin"), b);
    EXPECT_EQ(read_file(dir_ / "source"), "xx" + a + "yy" + b);
  }
}

// Each file's own trouble is its own: an empty file listed with another
// CRC-32, a file longer than the source, an empty copy, a write that
// fails; the others are repaired, the report is printed, the status says
// the worst.
TEST_F(SmallSet, EachFilesTroubleIsItsOwn) {
  const std::string a = bytes_of(3, 5000), big = bytes_of(4, 100000), e = bytes_of(5, 3000),
                    f = bytes_of(6, 2000);
  write_file(dir_ / "copies" / "a.bin", a.substr(0, 4000));
  write_file(dir_ / "copies" / "e.bin", "");
  write_file(dir_ / "copies" / "f.bin", f.substr(10));
  write_file(dir_ / "source", "xx" + a + "yy" + e + "zz" + f);
  write_file(dir_ / "list", line("a.bin", a) + "0 deadbeef empty.bin\n" + line("big.bin", big) +
                                line("e.bin", e) + line("f.bin", f));
  fs::create_symlink("/dev/full", dir_ / "out" / "f.bin");
  const Outcome got = set({});
  EXPECT_EQ(
      got.out,
      "\"a.bin\": repaired (missing end, 1000 bytes from 4002)\n"
      "\"empty.bin\": not found: the listing gives an empty file a CRC-32 other than 00000000\n"
      "\"big.bin\": no copy and not in the source\n"
      "\"e.bin\": found whole at 5004\n"
      "\"f.bin\": failed: Error writing output_file \"" +
          (dir_ / "out" / "f.bin").string() +
          "\": Os { code: 28, kind: StorageFull, message: \"No space left on device\" }\n"
          "5 files: 0 good, 1 repaired, 1 found whole, 0 CRC-32 only, 1 not found, 1 no copy and not in the "
          "source, 1 failed\n");
  EXPECT_EQ(got.err, "Error writing output_file \"" + (dir_ / "out" / "f.bin").string() +
                         "\": Os { code: 28, kind: StorageFull, message: \"No space left on device\" }\n");
  EXPECT_EQ(got.status, 1);
  EXPECT_EQ(read_file(dir_ / "out" / "a.bin"), a);
  EXPECT_EQ(read_file(dir_ / "out" / "e.bin"), e);
}

// A source read past its bad sectors: the stretches skipped are said, on
// standard error as a single run says them and in the summary, since a
// file not found may lie in one.
TEST_F(SmallSet, StretchesSkippedAreSaid) {
  const std::string a = bytes_of(9, 5000), b = bytes_of(10, 4000);
  write_file(dir_ / "copies" / "a.bin", a.substr(0, 3000));
  const std::string source = "xx" + a + std::string(10000, 'y') + b;
  write_file(dir_ / "source", source);
  write_file(dir_ / "list", line("a.bin", a) + line("b.bin", b));
  auto options = testing_support::with_faults(
      {{"FAULT_PATH", (dir_ / "source").string()}, {"FAULT_RANGE", "16000-16010"}});
  const Outcome got = testing_support::run_program(
      GAPSEEK_PATH,
      {"--set", "--skip-unreadable", (dir_ / "list").string(), (dir_ / "copies").string(),
       (dir_ / "source").string(), (dir_ / "out").string()},
      options);
  EXPECT_EQ(got.err,
            "Skipped unreadable bytes 16000-16383 of source_file \"" + (dir_ / "source").string() + "\"\n");
  EXPECT_EQ(
      got.out,
      "\"a.bin\": repaired (missing end, 2000 bytes from 3002)\n"
      "\"b.bin\": no copy and not in the source\n"
      "2 files: 0 good, 1 repaired, 0 found whole, 0 CRC-32 only, 0 not found, 1 no copy and not in the "
      "source; 1 stretch of the source could not be read and was skipped: a file not found may lie there\n");
  EXPECT_EQ(got.status, 3);
}

// Without a digest, --accept-crc-only takes a lone candidate only, in a
// dry run as in a run that writes: of two, neither is written.
TEST_F(SmallSet, AcceptingCrcOnlyTakesALoneCandidateOnly) {
  const std::string a = bytes_of(7, 3000), b = bytes_of(8, 3000);
  std::string flipped = b;
  flipped[10] = static_cast<char>(flipped[10] ^ 1);
  write_file(dir_ / "copies" / "a.bin", a.substr(0, 2000));
  write_file(dir_ / "copies" / "b.bin", flipped);
  // a's missing end twice in the source.
  write_file(dir_ / "source", "xx" + a + "yy" + a.substr(2000));
  write_file(dir_ / "list", line("a.bin", a, false) + line("b.bin", b, false));
  const Outcome dry = set({"--accept-crc-only"}, false);
  EXPECT_TRUE(dry.out.starts_with("\"a.bin\": 2 candidates, CRC-32 only (chance ")) << dry.out;
  EXPECT_NE(dry.out.find("\"b.bin\": repairable (flip bit 0 of byte 10 ("), std::string::npos) << dry.out;
  EXPECT_EQ(dry.status, 3);
  const Outcome got = set({"--accept-crc-only"});
  EXPECT_TRUE(got.out.starts_with("\"a.bin\": 2 candidates, CRC-32 only (chance ")) << got.out;
  EXPECT_NE(got.out.find("\"b.bin\": repaired (flip bit 0 of byte 10 ("), std::string::npos) << got.out;
  EXPECT_NE(got.out.find("chance matches expected among the files with a CRC-32 alone"), std::string::npos);
  EXPECT_EQ(got.status, 3);
  EXPECT_FALSE(fs::exists(dir_ / "out" / "a.bin"));
  EXPECT_EQ(read_file(dir_ / "out" / "b.bin"), b);
}

}  // namespace
