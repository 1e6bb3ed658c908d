// Quick zip: archive names, entries and their options as unzip and zipinfo
// read them, the failures, and delete_temp_file.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "quick/quick_zip.hpp"
#include "quick_fixture.hpp"
#include "support/temp_dir.hpp"

namespace qs {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
using test::file_text;
using test::put_file;
using test::run_program;

// What unzip and zipinfo say of each entry, one line each:
// "<mode> <date> <time> <method> <crc> <name>".
std::string entries_of(const fs::path& archive) {
  // Neither listing has everything: the mode comes from zipinfo, the CRC from unzip -v. Both list
  // entries in the archive's order, so they can be joined by position.
  const auto info = run_program({"zipinfo", archive.string()});
  const auto verbose = run_program({"unzip", "-v", archive.string()});
  if (info.status != 0 || verbose.status != 0) return "zipinfo or unzip -v failed";
  std::vector<std::string> modes, crcs;
  std::istringstream in(info.out);
  for (std::string line; std::getline(in, line);) {
    std::istringstream f(line);
    std::string mode, version, os, size, kind, method, date, time;
    // Heading and summary lines are dropped because they lack eight words or do not begin with a
    // ten-character mode such as "-rw-r--r--".
    if (!(f >> mode >> version >> os >> size >> kind >> method >> date >> time) || mode.size() != 10) continue;
    modes.push_back(mode + " " + date + " " + time + " " + method);
  }
  std::istringstream vin(verbose.out);
  for (std::string line; std::getline(vin, line);) {
    std::istringstream f(line);
    std::string length, method, size, ratio, date, time, crc;
    // Eight hex digits in the seventh column tell an entry from the titles, rules and totals.
    if (!(f >> length >> method >> size >> ratio >> date >> time >> crc) || crc.size() != 8 ||
        crc.find_first_not_of("0123456789abcdef") != std::string::npos)
      continue;
    std::string name;
    // Reads to the end of the line, so a name with spaces such as "notes (2).txt" stays whole.
    std::getline(f >> std::ws, name);
    crcs.push_back(crc + " " + name);
  }
  // Without equal counts, joining by position would pair a mode with another entry's CRC.
  if (modes.size() != crcs.size()) return "zipinfo and unzip -v disagree";
  std::string out;
  for (std::size_t i = 0; i < modes.size(); ++i) out += modes[i] + " " + crcs[i] + "\n";
  return out;
}

struct Entry {
  std::string name;
  std::string content;
};

// The lines entries_of gives for these entries, in this order.
std::string expected_entries(const std::vector<Entry>& entries) {
  // Mode, date and method are the same for every entry, whatever the source file has, even for an
  // empty file, whose CRC prints as 00000000.
  std::string out;
  for (const auto& e : entries)
    out += fmt::format("-rw-r--r-- 80-Jan-01 00:00 defN {:08x} {}\n", test::crc32_of(e.content), e.name);
  return out;
}

class QuickZip : public ::testing::Test {
 protected:
  std::string at(const std::string& rel) const { return (dir_ / rel).string(); }
  std::string file(const std::string& rel, const std::string& content) {
    // Also creates the parent folders, and returns the full path so that the call can stand in a
    // source list.
    put_file(dir_ / rel, content);
    return at(rel);
  }
  // Names in a folder.
  std::set<std::string> names_in(const std::string& rel) const {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_ / rel)) out.insert(e.path().filename().string());
    return out;
  }

  // The archive passes unzip -t, holds exactly these entries with the fixed
  // options, and extracts them byte for byte.
  void expect_archive(const FileEntry& archive, const std::vector<Entry>& entries) {
    SCOPED_TRACE(archive.path);
    EXPECT_EQ(archive.size, fs::file_size(archive.path));
    struct stat st {};
    ASSERT_EQ(::stat(archive.path.c_str(), &st), 0);
    // The mask includes the set-id and sticky bits, so the archive must be readable and writable
    // by its owner and nothing else.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(run_program({"unzip", "-tq", archive.path}).status, 0);
    EXPECT_EQ(entries_of(archive.path), expected_entries(entries));
    // A new folder for each extraction: unzip would otherwise meet files from an earlier one and
    // ask whether to replace them.
    const fs::path out = dir_ / ("extracted-" + std::to_string(++extractions_));
    ASSERT_EQ(run_program({"unzip", "-q", archive.path, "-d", out.string()}).status, 0);
    for (const auto& e : entries) EXPECT_EQ(file_text(out / e.name), e.content) << e.name;
  }

  test::TempDir dir_;
  int extractions_ = 0;
};

TEST_F(QuickZip, BesideTheSourcesWithFreeNames) {
  const std::vector<std::string> sources = {file("Work/a.txt", "alpha\n"), file("Work/b.txt", std::string(70000, 'b'))};
  const std::vector<Entry> entries = {{"a.txt", "alpha\n"}, {"b.txt", std::string(70000, 'b')}};
  // The earlier archives stay in place, so each round has to find the next free number. The base
  // name is that of the folder holding the sources.
  for (const char* name : {"Work.zip", "Work (2).zip", "Work (3).zip"}) {
    auto zip = create_quick_zip(sources, std::nullopt, std::nullopt);
    ASSERT_TRUE(zip) << zip.error().text;
    EXPECT_EQ(zip->path, at(std::string("Work/") + name));
    expect_archive(*zip, entries);
  }
}

TEST_F(QuickZip, SourcesFromSeveralFolders) {
  // The clock is read on both sides of the call, so the seconds in the name have a lower and an
  // upper bound.
  const auto before = std::chrono::system_clock::now();
  auto zip = create_quick_zip({file("A/x.txt", "x"), file("B/y.txt", "y")}, std::nullopt, std::nullopt);
  const auto after = std::chrono::system_clock::now();
  ASSERT_TRUE(zip) << zip.error().text;
  const auto secs = [](auto t) {
    return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  };
  const std::string name = fs::path(zip->path).filename().string();
  ASSERT_TRUE(name.starts_with("quick-encrypt-") && name.ends_with(".zip")) << name;
  // The prefix has 14 characters and ".zip" has 4, hence the 18: a name of 28 characters leaves 10
  // digits.
  const long long unix = std::stoll(name.substr(14, name.size() - 18));
  EXPECT_GE(unix, secs(before));
  EXPECT_LE(unix, secs(after));
  // With several folders, the archive goes into that of the first source.
  EXPECT_EQ(fs::path(zip->path).parent_path(), dir_ / "A");
  expect_archive(*zip, {{"x.txt", "x"}, {"y.txt", "y"}});
}

TEST_F(QuickZip, GivenNamesAndDestination) {
  const std::string src = file("in/r.txt", "report");
  // The cases share one folder and depend on their order, since a repeated name gets a number.
  // Numbering cuts off every trailing ".zip" but not ".ZIP": backup.zip.zip becomes "backup
  // (2).zip", while Report.ZIP becomes "Report.ZIP (2).zip". Slashes turn into underscores, and a
  // blank name falls back to the source's folder, "in".
  struct Case {
    std::string zip_name;
    std::string file;
  } cases[] = {{"Report", "Report.zip"},
               {"Report.ZIP", "Report.ZIP"},
               {"Report.ZIP", "Report.ZIP (2).zip"},
               {"backup.zip.zip", "backup.zip.zip"},
               {"backup.zip.zip", "backup (2).zip"},
               {"../x", ".._x.zip"},
               {"/tmp/y", "_tmp_y.zip"},
               {"   ", "in.zip"}};
  for (const auto& c : cases) {
    auto zip = create_quick_zip({src}, at("out/new"), c.zip_name);
    ASSERT_TRUE(zip) << zip.error().text;
    EXPECT_EQ(zip->path, at("out/new/" + c.file)) << c.zip_name;
    expect_archive(*zip, {{"r.txt", "report"}});
  }
  // Had "../x" been taken as a path, x.zip would stand here beside "new".
  EXPECT_EQ(names_in("out"), std::set<std::string>{"new"});
}

TEST_F(QuickZip, EntryNamesStayUnique) {
  // The first source with a name keeps it; later ones get a number before the extension, or at the
  // end when there is none, as in "README (2)".
  auto zip = create_quick_zip(
      {file("A/notes.txt", "n1"), file("B/notes.txt", "n2"), file("A/README", "r1"), file("B/README", "r2"),
       file("C/README", "r3"), file("C/empty", ""), file("C/\xC3\xA9t\xC3\xA9.txt", "e")},
      at("out"), "pack");
  ASSERT_TRUE(zip) << zip.error().text;
  expect_archive(*zip, {{"notes.txt", "n1"},
                        {"notes (2).txt", "n2"},
                        {"README", "r1"},
                        {"README (2)", "r2"},
                        {"README (3)", "r3"},
                        {"empty", ""},
                        {"\xC3\xA9t\xC3\xA9.txt", "e"}});
  // The UTF-8 name is flagged as such (bit 11 of the last local header's flags).
  const std::string bytes = file_text(zip->path);
  // The search runs from the end because the accented name is the last entry. The flags take bytes
  // 6 and 7 of the header, low byte first, so bit 11 is bit 3 of byte 7, which is 0x08.
  const auto header = bytes.rfind(std::string("PK\x03\x04", 4));
  ASSERT_NE(header, std::string::npos);
  EXPECT_TRUE(static_cast<unsigned char>(bytes[header + 7]) & 0x08);
}

TEST_F(QuickZip, SkipsFoldersBlanksAndWhatIsNotARegularFile) {
  fs::create_directories(dir_ / "d");
  test::make_fifo(dir_ / "d/pipe");
  // The last path is trimmed of its space and tab and is the one source left; its folder gives the
  // archive its name.
  auto zip = create_quick_zip({"  ", at("d"), at("d/pipe"), "/dev/zero", " " + file("d/k.txt", "kept") + "\t"},
                              std::nullopt, std::nullopt);
  ASSERT_TRUE(zip) << zip.error().text;
  EXPECT_EQ(zip->path, at("d/d.zip"));
  expect_archive(*zip, {{"k.txt", "kept"}});
}

TEST_F(QuickZip, Failures) {
  const std::string good = file("g/good.txt", "g");
  fs::create_directories(dir_ / "g/folder");
  test::make_fifo(dir_ / "g/pipe");
  // An empty list and a list with nothing usable have different messages. A missing file fails the
  // call, unlike a folder or FIFO, and is named in its trimmed form. The s suffix keeps the NUL
  // byte in both the path and the expected text.
  struct Case {
    std::vector<std::string> paths;
    std::optional<std::string> dest;
    std::string error;
  } cases[] = {
      {{}, std::nullopt, "create_quick_zip requires at least one source file"},
      {{at("g/folder"), "", " \t "}, std::nullopt, "create_quick_zip requires at least one valid source file"},
      {{at("g/pipe")}, std::nullopt, "create_quick_zip requires at least one valid source file"},
      {{good, " " + at("g/missing") + " "},
       std::nullopt,
       "stat source '" + at("g/missing") + "': No such file or directory"},
      {{good, "x\0y"s}, std::nullopt, "stat source 'x\0y': Invalid argument"s},
      {{good}, good + "/sub", "create destination dir '" + good + "/sub': Not a directory"},
  };
  for (const auto& c : cases) {
    auto zip = create_quick_zip(c.paths, c.dest, std::nullopt);
    // An unexpected success prints the archive's path, so the mismatch shows what was created.
    EXPECT_EQ(zip ? "archive " + zip->path : zip.error().text, c.error);
  }
  // No failed call may leave an archive behind.
  EXPECT_EQ(names_in("g"), (std::set<std::string>{"folder", "good.txt", "pipe"}));
}

TEST_F(QuickZip, NeverReplacesWhatStandsAtAName) {
  const std::string src = file("w/a.txt", "a");
  // The link's target does not exist, so a check that follows links would call w.zip free, and
  // opening it for writing would create elsewhere.zip.
  fs::create_symlink(dir_ / "elsewhere.zip", dir_ / "w/w.zip");
  auto zip = create_quick_zip({src}, std::nullopt, std::nullopt);
  ASSERT_TRUE(zip) << zip.error().text;
  EXPECT_EQ(zip->path, at("w/w (2).zip"));
  EXPECT_FALSE(fs::exists(dir_ / "elsewhere.zip"));
  expect_archive(*zip, {{"a.txt", "a"}});
}

TEST_F(QuickZip, AnArchiveThatFailsIsRemoved) {
  // A source of 4 GiB and more does not fit an entry that is not Zip64 (sparse,
  // so nothing is written or read).
  const std::string big = file("big/huge.bin", "");
  // 2^32 is 4294967296 bytes, one more than a 32-bit size field can hold.
  fs::resize_file(big, (std::uint64_t{1} << 32));
  const std::string small = file("big/small.txt", "s");
  // The small file goes first, so the failure comes when the archive already has an entry.
  auto zip = create_quick_zip({small, big}, std::nullopt, std::nullopt);
  EXPECT_EQ(zip ? "archive " + zip->path : zip.error().text,
            "zip copy for '" + big + "': Large file option has not been set");
  EXPECT_EQ(names_in("big"), (std::set<std::string>{"huge.bin", "small.txt"}));

  // A write that fails: the archive may not grow past 16 KiB in this child.
  std::string noise(256 * 1024, '\0');
  // Random bytes hardly compress, so 256 KiB of them surely pass the 16 KiB limit.
  std::ifstream("/dev/urandom", std::ios::binary).read(noise.data(), static_cast<std::streamsize>(noise.size()));
  const std::string src = file("full/noise.bin", noise);
  const std::string expected = "zip copy for '" + src + "': File too large";
  const pid_t pid = ::fork();
  if (pid == 0) {
    // By default this signal ends the process. Ignored, it lets the write fail with the error that
    // the expected text names. The limit is set in a child so that the tests after this one are
    // not bound by it.
    std::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{16384, 16384};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    auto r = create_quick_zip({src}, std::nullopt, std::nullopt);
    ::_exit(!r && r.error().text == expected ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "expected: " << expected;
  // The child shares the file system, so the parent can see whether the partial archive was
  // removed.
  EXPECT_EQ(names_in("full"), std::set<std::string>{"noise.bin"});
}

TEST_F(QuickZip, DeleteTempFile) {
  const std::string zip = file("t/x.zip", "z");
  const std::string upper = file("t/x.ZIP", "z");
  const std::string text = file("t/x.txt", "t");
  fs::create_directories(dir_ / "t/d.zip");
  // A missing path succeeds whatever its suffix, and deleting the same archive twice succeeds both
  // times. The suffix must be lower case. The path with a NUL byte ends in ".zip", but a C call
  // would read it as t/x.txt.
  struct Case {
    std::string path;
    std::string outcome;
  } cases[] = {
      {at("t/missing.txt"), "ok"},
      {at("t/missing.zip"), "ok"},
      {upper, "delete_temp_file only removes .zip files"},
      {text, "delete_temp_file only removes .zip files"},
      {at("t/d.zip"), "delete '" + at("t/d.zip") + "': Is a directory"},
      {text + "\0.zip"s, "ok"},
      {zip, "ok"},
      {zip, "ok"},
  };
  for (const auto& c : cases) {
    auto r = delete_temp_file(c.path);
    EXPECT_EQ(r ? "ok" : r.error().text, c.outcome) << c.path;
  }
  // x.txt is still there, so the path with the NUL byte removed nothing although its outcome was
  // "ok".
  EXPECT_EQ(names_in("t"), (std::set<std::string>{"d.zip", "x.ZIP", "x.txt"}));
}

}  // namespace
}  // namespace qs
