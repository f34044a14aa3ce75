// Runs the built gapseek on holes of known position: a rescued disk image
// whose lost areas were left as zeros, repaired from an older image, and
// the ranges and inputs it refuses.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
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

std::string sha256_hex(const std::string& bytes) { return testing_support::openssl_hex(EVP_sha256(), bytes); }

std::string hex(std::uint64_t value) {
  std::ostringstream s;
  s << "0x" << std::hex << std::uppercase << value;
  return s.str();
}

// text without its lines that end in ", skipping": a window of a 48 MiB
// image has a file's CRC-32 by chance about one time in a hundred, and the
// image is new each run. The digest rules it out; its line says so.
std::string accepted(const std::string& text) {
  std::string kept;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (!line.ends_with(", skipping")) kept += line + "\n";
  }
  return kept;
}

// A shared library this test has loaded: a real file of a few MiB that
// every machine that runs the test has.
std::string loaded_library(std::string_view name) {
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) {
    const std::size_t slash = line.find('/');
    if (slash != std::string::npos && line.find(name) != std::string::npos) return line.substr(slash);
  }
  return {};
}

// A file system image made by mkfs.ext4 from a directory, read with debugfs
// as a rescue would: where a file's blocks are, and the file as the image
// now holds it.
class Ext4Image {
 public:
  Ext4Image(std::string mkfs, std::string debugfs) : mkfs_(std::move(mkfs)), debugfs_(std::move(debugfs)) {}

  void make(const fs::path& image, const fs::path& from) const {
    const Outcome got = testing_support::run_program(
        mkfs_, {"-q", "-F", "-t", "ext4", "-b", "4096", "-d", from.string(), image.string(), "48M"});
    ASSERT_EQ(got.status, 0) << got.err;
  }
  // Where block `block` of the file at name lies in the image, in bytes.
  [[nodiscard]] std::uint64_t offset_of(const fs::path& image, const std::string& name,
                                        std::uint64_t block) const {
    const Outcome got = debugfs(image, "bmap /" + name + " " + std::to_string(block));
    std::uint64_t physical = 0;
    std::istringstream(got.out) >> physical;
    EXPECT_NE(physical, 0u) << got.out << got.err;
    return physical * 4096;
  }
  void dump(const fs::path& image, const std::string& name, const fs::path& to) const {
    const Outcome got = debugfs(image, "dump /" + name + " " + to.string());
    ASSERT_EQ(got.status, 0) << got.err;
  }

 private:
  [[nodiscard]] Outcome debugfs(const fs::path& image, const std::string& request) const {
    return testing_support::run_program(debugfs_, {"-R", request, image.string()});
  }
  std::string mkfs_, debugfs_;
};

// A rescue as ddrescue leaves it: two files of an ext4 image each lost an
// area (4 KiB of the one, 64 KiB of the other), left as zeros in the
// rescued image, its mapfile giving where. Each file, extracted with its
// hole, is repaired from an older image of the disk by its size, CRC-32
// and SHA-256: alone and as lines of one jobs run, given whole or with the
// range cut out; and written byte for byte.
TEST(MissingRangeCli, RepairsFilesOfARescuedImageFromAnOlderOne) {
  const auto mkfs = system_program("mkfs.ext4"), debugfs = system_program("debugfs");
  if (!mkfs || !debugfs) GTEST_SKIP() << "mkfs.ext4 and debugfs (e2fsprogs) are needed to make the image";
  const TempDir dir;
  fs::create_directory(dir / "files");
  // Real files: this program's own bytes and OpenSSL's library, a few MiB
  // of each.
  struct File {
    std::string name;
    std::string bytes;
    std::uint64_t first_block, blocks;  // the area lost
  };
  const auto head = [](const std::string& path) {
    std::string bytes = read_file(path);
    bytes.resize(std::min<std::size_t>(bytes.size(), 3 << 20));
    return bytes;
  };
  const std::string library = loaded_library("libcrypto");
  ASSERT_FALSE(library.empty());
  std::vector<File> files{{"gapseek", head(GAPSEEK_PATH), 40, 1}, {"libcrypto", head(library), 100, 16}};
  for (const File& f : files) {
    ASSERT_GT(f.bytes.size(), (f.first_block + f.blocks) * 4096 + 4096);
    write_file(dir / "files" / f.name, f.bytes);
  }
  const fs::path older = dir / "older.img", rescued = dir / "rescued.img";
  const Ext4Image ext4(*mkfs, *debugfs);
  ext4.make(older, dir / "files");
  // The rescued image: the older one, its lost blocks zeros, as ddrescue's
  // mapfile lists them ("0x<offset> 0x<size> -", one area a line).
  fs::copy_file(older, rescued);
  std::string mapfile;
  {
    std::fstream image(rescued, std::ios::in | std::ios::out | std::ios::binary);
    for (const File& f : files) {
      for (std::uint64_t b = f.first_block; b < f.first_block + f.blocks; ++b) {
        const std::uint64_t at = ext4.offset_of(older, f.name, b);
        image.seekp(static_cast<std::streamoff>(at));
        image.write(std::string(4096, '\0').data(), 4096);
        mapfile += hex(at) + " 0x00001000 -\n";
      }
    }
    ASSERT_TRUE(image.good());
  }
  ASSERT_FALSE(mapfile.empty());

  std::string jobs;
  std::vector<std::string> wants;
  for (const File& f : files) {
    SCOPED_TRACE(f.name);
    const fs::path extracted = dir / (f.name + ".rescued"), cut = dir / (f.name + ".cut");
    ext4.dump(rescued, f.name, extracted);
    const std::string holed = read_file(extracted);
    ASSERT_EQ(holed.size(), f.bytes.size());
    ASSERT_NE(holed, f.bytes);
    // The range in the file, in hexadecimal as the mapfile writes it.
    const std::uint64_t offset = f.first_block * 4096, len = f.blocks * 4096;
    ASSERT_EQ(holed.substr(offset, len), std::string(len, '\0'));
    write_file(cut, holed.substr(0, offset) + holed.substr(offset + len));
    const std::string mode = "missing-range:" + hex(offset) + "+" + hex(len);
    const std::string size = std::to_string(f.bytes.size()), crc = hex32(crc_of(f.bytes));
    const std::string sha256 = sha256_hex(f.bytes);
    const std::uint64_t found_at = ext4.offset_of(older, f.name, f.first_block);
    const std::string want = "Need " + std::to_string(len) + " bytes at " + std::to_string(offset) +
                             " with crc " + hex32(crc_of(f.bytes.substr(offset, len))) + " and sha256 " +
                             sha256 + "\n\nFound at " + std::to_string(found_at) + ", sha256 " + sha256 +
                             "\n";
    for (const fs::path& input : {extracted, cut}) {
      const fs::path out = dir / (f.name + ".repaired");
      const Outcome got = gapseek({mode, input.string(), size, crc, older.string(), out.string(), sha256});
      EXPECT_EQ(accepted(got.out), want + "  wrote \"" + out.string() + "\"\n");
      EXPECT_EQ(got.err, "");
      EXPECT_EQ(got.status, 0);
      EXPECT_TRUE(read_file(out) == f.bytes);
      fs::remove(out);
    }
    // As a jobs line: the whole input for one file, the cut one for the other.
    const fs::path input = jobs.empty() ? extracted : cut;
    const fs::path out = dir / (f.name + ".job");
    jobs +=
        mode + "\t" + input.string() + "\t" + size + "\t" + crc + "\t" + out.string() + "\t" + sha256 + "\n";
    wants.push_back(want);
  }
  write_file(dir / "jobs", jobs);
  const Outcome got = gapseek({"--jobs", (dir / "jobs").string(), older.string()});
  EXPECT_EQ(got.err, "");
  EXPECT_EQ(got.status, 0);
  for (std::size_t i = 0; i < files.size(); ++i) {
    SCOPED_TRACE(files[i].name);
    // Each job's lines are a single run's, after its line's number.
    std::string mine;
    std::istringstream lines(accepted(got.out));
    const std::string prefix = std::to_string(i + 1) + ": ";
    for (std::string line; std::getline(lines, line);) {
      if (line.starts_with(prefix)) mine += line.substr(prefix.size()) + "\n";
    }
    const fs::path out = dir / (files[i].name + ".job");
    EXPECT_EQ(mine, wants[i] + "  wrote \"" + out.string() + "\"\n");
    EXPECT_TRUE(read_file(out) == files[i].bytes);
  }
}

// What cannot be a hole of known position is refused before the source is
// read, in a single run's layout, status 1; the same refusal in a jobs run
// comes after its line.
TEST(MissingRangeCli, RefusesRangesThatDoNotFitTheInput) {
  const TempDir dir;
  const std::string in = (dir / "in").string(), source = (dir / "source").string();
  write_file(in, std::string(90, 'a'));
  write_file(source, "whatever");
  const std::string usage =
      "Usage:\n  gapseek missing-start|missing-end|missing-range:OFFSET+LENGTH\n        <input_file>\n"
      "        <target_size> <target_crc>\n        [<source_file> [<output_file> [<target_md5>]]]\n";
  struct Case {
    std::string mode, size, err;
  };
  const Case cases[] = {
      {"missing-range:10+0", "100", "Error: missing-range 10+0 is empty: nothing would be missing\n"},
      {"missing-range:95+10", "100", "Error: missing-range 95+10 ends past target size 100\n"},
      {"missing-range:0x10+0x10", "100",
       "Error: input file should be 100 bytes (the whole file) or 84 (the file without missing-range 16+16), "
       "not 90\n"},
      {"missing-range:10-20", "100", "\nError: bad missing-range \"missing-range:10-20\"\n\n" + usage},
      {"missing-range:10+20", "1e2", "\nError: bad target_size \"1e2\"\n\n" + usage},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    const Outcome got = gapseek({c.mode, in, c.size, "0", source, (dir / "out").string()});
    EXPECT_EQ(got.out, "");
    EXPECT_EQ(got.err, c.err);
    EXPECT_EQ(got.status, 1);
  }
  EXPECT_FALSE(fs::exists(dir / "out"));

  write_file(dir / "jobs", "missing-range:10+20\t" + in + "\t100\t0\n");
  const Outcome got = gapseek({"--jobs", (dir / "jobs").string(), source});
  EXPECT_EQ(got.out, "");
  EXPECT_EQ(got.err,
            "Error in jobs file \"" + (dir / "jobs").string() +
                "\", line 1:\nError: input file should be 100 bytes (the whole file) or 80 (the file "
                "without missing-range 10+20), not 90\n");
  EXPECT_EQ(got.status, 1);
}

}  // namespace
