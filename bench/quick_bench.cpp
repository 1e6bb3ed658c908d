// Quick zip and path expansion against the system's own tools, in one run:
//
//   zip: create_quick_zip over 128 MiB of mixed files (text, random bytes and
//     structured binary, 4 KiB to 32 MiB each) against `zip -6 -j -q` of the
//     same files into the same folder. Both deflate at level 6 from a warm
//     page cache. Target ratio (ours / zip) <= 1.1.
//   expansion: expand_paths over a tree of 20,000 small files (200
//     folders of 100) against `find <root> -type f` writing to /dev/null.
//     Target ratio (ours / find) <= 1.5. find reads no metadata of a file
//     whose type the listing gives, while the expansion reads each size, so
//     `find -type f -printf "%s %p\n"` is timed too, for comparison.
//
// Each figure is the best of a few runs, the two sides taking turns. The
// sizes (128 MiB, 20,000 files and 3 runs by default) can be chosen:
//
//   quick_bench [--zip-mib=N] [--files=N] [--runs=N]
//
// The data lives in a temporary folder beside this program, removed at the end.

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/fd.hpp"
#include "bench_io.hpp"
#include "quick/path_expand.hpp"
#include "quick/quick_zip.hpp"

namespace {

namespace fs = std::filesystem;
using qs::bench::run_tool_quietly;

constexpr std::size_t kKiB = 1024;
constexpr std::size_t kMiB = 1024 * kKiB;

struct Options {
  std::size_t zip_mib = 128;
  std::size_t files = 20'000;
  int runs = 3;
};

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "quick_bench: %s\n", why.c_str());
  std::exit(1);
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    const auto value = [&](std::string_view key) -> std::optional<std::size_t> {
      if (!a.starts_with(key)) return std::nullopt;
      const std::size_t v = std::strtoull(std::string(a.substr(key.size())).c_str(), nullptr, 10);
      if (v == 0) die("bad value in " + std::string(a));
      return v;
    };
    if (auto v = value("--zip-mib="))
      o.zip_mib = *v;
    else if (auto v = value("--files="))
      o.files = *v;
    else if (auto v = value("--runs="))
      o.runs = static_cast<int>(*v);
    else
      die("usage: quick_bench [--zip-mib=N] [--files=N] [--runs=N]");
  }
  return o;
}

double timed(const std::function<void()>& body) {
  const auto t0 = std::chrono::steady_clock::now();
  body();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

struct Pair {
  double ours = 1e30;
  double tool = 1e30;
};

Pair best_of(int runs, const std::function<void()>& ours, const std::function<void()>& tool,
             const std::function<void()>& before) {
  Pair p;
  for (int i = 0; i < runs; ++i) {
    before();
    p.tool = std::min(p.tool, timed(tool));
    before();
    p.ours = std::min(p.ours, timed(ours));
  }
  return p;
}

std::uint64_t next(std::uint64_t& s) {
  s ^= s << 13;
  s ^= s >> 7;
  s ^= s << 17;
  return s;
}

void write_file(const fs::path& path, std::string_view bytes) {
  auto fd = qs::open_fd(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (!fd || !qs::write_all(fd->get(), std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size())))
    die("write " + path.string());
}

// A pool of text in words, from which text files take slices.
std::string text_pool(std::uint64_t& seed) {
  static const char* const words[] = {
      "the",     "vault",    "key",    "drive",   "file",     "folder", "encrypted", "quick", "archive", "entry",
      "offset",  "pad",      "header", "name",    "size",     "and",    "of",        "to",    "in",      "is",
      "report",  "budget",   "2024",   "meeting", "notes",    "draft",  "final",     "data",  "table",   "value",
      "project", "schedule", "review", "client",  "invoice,", "total:", "--",        "\n",    "\n\n",    "(see)"};
  std::string pool;
  pool.reserve(8 * kMiB + 64);
  while (pool.size() < 8 * kMiB) {
    pool += words[next(seed) % std::size(words)];
    pool += ' ';
  }
  return pool;
}

// Mixed files of about `total` bytes: sizes from 4 KiB to 32 MiB, kinds in turn.
std::vector<std::string> make_mixed_files(const fs::path& folder, std::size_t total) {
  fs::create_directories(folder);
  std::uint64_t seed = 0x9E3779B97F4A7C15ULL;
  const std::string pool = text_pool(seed);
  const std::size_t sizes[] = {4 * kKiB, 32 * kMiB, 64 * kKiB, 4 * kMiB, 512 * kKiB, 16 * kMiB, 1 * kMiB};
  std::vector<std::string> paths;
  std::string buf;
  for (std::size_t done = 0, i = 0; done < total; ++i) {
    const std::size_t len = std::min(sizes[i % std::size(sizes)], total - done);
    buf.resize(len);
    const char* kind = "";
    switch (i % 3) {
      case 0: {  // text
        kind = "txt";
        for (std::size_t at = 0; at < len;) {
          const std::size_t from = next(seed) % (pool.size() / 2);
          const std::size_t n = std::min(len - at, pool.size() - from);
          std::memcpy(buf.data() + at, pool.data() + from, n);
          at += n;
        }
        break;
      }
      case 1: {  // random bytes
        kind = "bin";
        for (std::size_t at = 0; at < len; at += 8) {
          const std::uint64_t v = next(seed);
          std::memcpy(buf.data() + at, &v, std::min<std::size_t>(8, len - at));
        }
        break;
      }
      default: {  // structured binary: records with counters and small values
        kind = "dat";
        for (std::size_t at = 0; at < len; at += 16) {
          std::uint64_t rec[2] = {at / 16, next(seed) & 0xFF00FF};
          std::memcpy(buf.data() + at, rec, std::min<std::size_t>(16, len - at));
        }
        break;
      }
    }
    const fs::path p = folder / ("file-" + std::to_string(i) + "." + kind);
    write_file(p, buf);
    paths.push_back(p.string());
    done += len;
  }
  return paths;
}

void warm(const std::vector<std::string>& paths) {
  std::vector<std::uint8_t> block(kMiB);
  for (const auto& p : paths) {
    auto fd = qs::open_fd(p, O_RDONLY);
    if (!fd) die("read " + p);
    for (;;) {
      auto n = qs::read_full(fd->get(), block);
      if (!n || *n < block.size()) break;
    }
  }
}

void make_tree(const fs::path& root, std::size_t files) {
  constexpr std::size_t kPerFolder = 100, kPerGroup = 10;
  for (std::size_t i = 0; i < files; ++i) {
    const std::size_t folder = i / kPerFolder;
    const fs::path dir = root / ("group-" + std::to_string(folder / kPerGroup)) / ("folder-" + std::to_string(folder));
    if (i % kPerFolder == 0) fs::create_directories(dir);
    write_file(dir / ("document-" + std::to_string(i) + ".txt"), "x");
  }
}

void print_pair(const char* ours, const char* tool, const Pair& p, double target) {
  std::printf("  %-36s %8.3f s\n  %-36s %8.3f s\n  ratio %.3f (target <= %.1f)\n\n", ours, p.ours, tool, p.tool,
              p.ours / p.tool, target);
}

}  // namespace

int main(int argc, char** argv) {
  const Options opt = parse(argc, argv);
  const fs::path here = fs::absolute(argv[0]).parent_path();
  std::string tmpl = (here / "quick-bench-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) die("mkdtemp");
  const fs::path dir = tmpl;
  std::error_code ec;

  // Quick zip.
  const auto sources = make_mixed_files(dir / "mixed", opt.zip_mib * kMiB);
  warm(sources);
  const fs::path out = dir / "out";
  fs::create_directories(out);
  const fs::path tool_zip = out / "tool.zip";
  std::vector<std::string> zip_args = {"zip", "-6", "-j", "-q", tool_zip.string()};
  zip_args.insert(zip_args.end(), sources.begin(), sources.end());
  std::uint64_t ours_size = 0, tool_size = 0;
  const Pair zip = best_of(
      opt.runs,
      [&] {
        auto r = qs::create_quick_zip(sources, out.string(), "ours");
        if (!r) die("create_quick_zip: " + r.error().text);
        ours_size = r->size;
      },
      [&] {
        run_tool_quietly(zip_args);
        tool_size = fs::file_size(tool_zip, ec);
      },
      [&] {
        fs::remove(out / "ours.zip", ec);
        fs::remove(tool_zip, ec);
      });
  std::printf("\nQuick zip of %zu MiB in %zu files (best of %d runs)\n\n", opt.zip_mib, sources.size(), opt.runs);
  print_pair("create_quick_zip", "zip -6 -j", zip, 1.1);
  std::printf("  archive sizes: ours %llu, zip -6 -j %llu bytes\n\n", static_cast<unsigned long long>(ours_size),
              static_cast<unsigned long long>(tool_size));
  fs::remove_all(dir / "mixed", ec);
  fs::remove_all(out, ec);

  // Path expansion.
  const fs::path tree = dir / "tree";
  make_tree(tree, opt.files);
  std::size_t listed = 0;
  const Pair walk = best_of(
      std::max(opt.runs, 5),
      [&] {
        auto r = qs::expand_paths({tree.string()}, qs::EncryptedFiles::Drop);
        if (!r) die("expand_paths: " + r.error().text);
        listed = r->size();
      },
      [&] {
        run_tool_quietly({"find", tree.string(), "-type", "f"});
      },
      [] {});
  if (listed != opt.files) die("expand_paths listed " + std::to_string(listed) + " files");
  // find -type f takes each file's type from the folder listing and reads no
  // metadata; an expansion must read every kept file's size. The same walk
  // of find that prints sizes shows what that read costs.
  const Pair sized = best_of(
      std::max(opt.runs, 5), [] {},
      [&] {
        run_tool_quietly({"find", tree.string(), "-type", "f", "-printf", "%s %p\n"});
      },
      [] {});
  std::printf("Path expansion of %zu files (best of %d runs)\n\n", opt.files, std::max(opt.runs, 5));
  print_pair("expand_paths", "find -type f", walk, 1.5);
  std::printf("  %-36s %8.3f s\n  ratio of expand_paths to it %.3f\n\n", "find -type f -printf '%s %p\\n'", sized.tool,
              walk.ours / sized.tool);

  fs::remove_all(dir, ec);
  return 0;
}
