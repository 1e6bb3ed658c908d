// The argument, ordering and format errors of encrypt_with_reservation,
// decrypt_encrypted_file and parse_encrypted_header through the real runner,
// and their replies for files whose key drive is absent, compared whole.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "base/io_error.hpp"
#include "commands/pad_cmds.hpp"
#include "encrypt_fixture.hpp"
#include "formats/file_prefix.hpp"
#include "formats/pad_stream_file.hpp"
#include "runner_fixture.hpp"

namespace qs {
namespace {

namespace fs = std::filesystem;
using test::err_text;
using test::InvokeJson;
using test::InvokeResult;
using test::known_bytes;
using test::ok_text;
using test::quoted;
using test::spit;

// Offsets close to this limit reach the overflow check of encryption and the saturating sums of
// header parsing.
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();
const KeyUid kAbsentUid = test::test_uid(0xC0);
// The same uid as replies print it: sixteen bytes counting up from c0, in lowercase. It must
// change together with kAbsentUid.
const std::string kAbsentUidHex = "c0c1c2c3c4c5c6c7c8c9cacbcccdcecf";

// The prefix of an OCV3 or OCV2 file, then `extra` bytes.
std::vector<std::uint8_t> prefix_file(const FileMagic& magic, std::uint8_t version, const KeyUid& uid,
                                      std::uint64_t object_id, std::size_t extra) {
  // All bytes after the prefix stay zero, so these files suit only cases that end before a body is
  // decrypted. The extra length decides whether a file gets past the length checks.
  std::vector<std::uint8_t> b(kFilePrefixLen + extra, 0);
  // The version is written as given, which lets a test build a well-formed prefix with an
  // unsupported version such as 2 or 9.
  FilePrefix p{magic, version, {}, uid, 0, object_id};
  const auto prefix = build_file_prefix(p);
  std::copy(prefix.begin(), prefix.end(), b.begin());
  return b;
}

std::vector<std::uint8_t> otp1_file(const KeyUid& uid, std::uint64_t pad_offset, std::uint64_t length,
                                    std::uint8_t version = 1) {
  auto h = serialize_otp_stream_header(OtpStreamHeader::make(uid, pad_offset, length));
  // Byte 4 comes right after the four magic bytes and holds the version. OtpStreamHeader::make
  // takes no version, so a different one is put in after serializing.
  h[4] = version;
  std::vector<std::uint8_t> b(h.begin(), h.end());
  // The payload gets the length the header claims, so a refusal of such a file is not about
  // missing bytes.
  b.resize(b.size() + length, 0x11);
  return b;
}

// The decrypt and parse cases use this type too. The error is the entire text, not a fragment to
// search for.
struct EncryptErrorCase {
  InvokeJson args;
  std::string error;
};

// Gives each test its own runner with one key drive, already scanned, and a separate folder for
// input files.
class LooseFileErrors : public test::RunnerTest {
 protected:
  LooseFileErrors() : RunnerTest({"usb"}) {
    drive_ = test::make_key_drive(dir_ / "volumes", "usb", 0x10, 3);
    // An EXPECT and not an ASSERT, because the ASSERT macros return from the function and cannot
    // be used in a constructor.
    EXPECT_TRUE(call("dongle_scan_now").ok);
    fs::create_directories(dir_ / "files");
  }

  // Inputs share one folder outside the volumes, so a test can list it to see whether a command
  // left something behind. The path is returned as a string because it goes straight into JSON
  // arguments.
  std::string file(const std::string& name, const std::vector<std::uint8_t>& bytes) {
    spit(dir_ / "files" / name, bytes);
    return (dir_ / "files" / name).string();
  }

  // The cases run in turn against the same runner, so a refusal must also leave it able to answer
  // the next request.
  void check(std::string_view command, const std::vector<EncryptErrorCase>& cases) {
    for (const auto& c : cases) EXPECT_EQ(err_text(call(command, c.args)), c.error) << c.args.dump();
  }

  test::TestKeyDrive drive_;
};

TEST_F(LooseFileErrors, EncryptArgumentsAndTheirOrder) {
  const std::string ten = file("ten.bin", known_bytes(10));
  const std::string folder = (dir_ / "files").string();
  const std::string absent = (dir_ / "nothing").string();
  // A real reservation gives the pad-usage log a known end. Without it, the case of a range past
  // that end could not state the exact numbers in its error.
  InvokeResult reserved = call("reserve_pad_for_file", {{"filePath", ten}});
  ASSERT_TRUE(reserved.ok) << err_text(reserved);
  const std::uint64_t used = (*reserved.ok)["end_offset"].get<std::uint64_t>();
  const auto invalid = [](const std::string& key, const std::string& why) {
    return "invalid args `" + key + "` for command `encrypt_with_reservation`: " + why;
  };
  // Most rows break one rule, and the others break several to show which is reported first.
  // Without an ocv3 mode both offsets are required, even for an unknown mode. The range kU64Max -
  // 100 to kU64Max - 90 is 10 bytes wide and so matches the file size; only adding the 128-byte
  // key header overflows. For a parent id, spaces are trimmed and "0x" is dropped, but "0X" is
  // not, so " 0X10 " fails on a digit.
  check("encrypt_with_reservation",
        {
            {InvokeJson::object(), "missing parameter: filePath"},
            {{{"filePath", nullptr}, {"startOffset", 0}}, "missing parameter: filePath"},
            {{{"filePath", ten}}, "missing parameter: startOffset"},
            {{{"filePath", ten}, {"filenameMode", "OTP1_plain_name"}, {"startOffset", 0}},
             "missing parameter: endOffset"},
            {{{"filePath", ten}, {"filenameMode", "whatever"}, {"endOffset", 10}}, "missing parameter: startOffset"},
            {{{"filePath", ten}, {"startOffset", 100}, {"endOffset", 100}},
             "invalid reservation range: end_offset must be > start_offset"},
            {{{"filePath", ten}, {"startOffset", 0}, {"endOffset", 9}},
             "reservation size mismatch: reserved=9 bytes but file_size=10 bytes"},
            {{{"filePath", ten}, {"startOffset", 0}, {"endOffset", 11}, {"vaultId", 1}},
             "reservation size mismatch: reserved=11 bytes but file_size=10 bytes"},
            {{{"filePath", folder}, {"filenameMode", "ocv3"}}, "input path is not a file"},
            {{{"filePath", absent}, {"filenameMode", " ocv3_plain_name"}},
             "stat input file: " + IoError::from_errno(ENOENT).text},
            {{{"filePath", ten}, {"filenameMode", "ocv3"}, {"parentObjectIdHex", "0x"}},
             "invalid parentObjectIdHex '0x': cannot parse integer from empty string"},
            {{{"filePath", ten}, {"filenameMode", "ocv3"}, {"parentObjectIdHex", " 0X10 "}},
             "invalid parentObjectIdHex '0X10': invalid digit found in string"},
            {{{"filePath", ten}, {"filenameMode", "ocv3"}, {"parentObjectIdHex", "1ffffffffffffffff"}},
             "invalid parentObjectIdHex '1ffffffffffffffff': number too large to fit in target type"},
            // The order of the checks: range, then parent, then the file, then the drive.
            {{{"filePath", folder}, {"parentObjectIdHex", "zz"}}, "missing parameter: startOffset"},
            {{{"filePath", folder}, {"filenameMode", "ocv3"}, {"parentObjectIdHex", "zz"}},
             "invalid parentObjectIdHex 'zz': invalid digit found in string"},
            {{{"filePath", folder}, {"startOffset", 5}, {"endOffset", 1}},
             "invalid reservation range: end_offset must be > start_offset"},
            {{{"filePath", ten}, {"startOffset", kU64Max - 100}, {"endOffset", kU64Max - 90}},
             "offset overflow (header_size + start_offset)"},
            {{{"filePath", ten}, {"startOffset", used}, {"endOffset", used + 10}},
             "reservation range not handed out by the pad-usage log: end_offset=" + std::to_string(used + 10) +
                 " > used=" + std::to_string(used)},
            {{{"filePath", ten}, {"filenameMode", "ocv3"}, {"vaultId", 99}}, std::string(kNoLocationOnline)},
            // The bridge reads the keys in order and refuses the first wrong type.
            {{{"filePath", 5}, {"startOffset", "x"}},
             invalid("filePath", "invalid type: integer `5`, expected a string")},
            {{{"filePath", ten}, {"startOffset", "0"}, {"endOffset", -1}},
             invalid("startOffset", "invalid type: string \"0\", expected u64")},
            {{{"filePath", ten}, {"endOffset", 1.5}, {"vaultId", "1"}},
             invalid("endOffset", "invalid type: floating point `1.5`, expected u64")},
            {{{"filePath", ten}, {"outPath", false}},
             invalid("outPath", "invalid type: boolean `false`, expected a string")},
            {{{"filePath", ten}, {"vaultId", -1}}, invalid("vaultId", "invalid value: integer `-1`, expected u64")},
            {{{"filePath", ten}, {"parentObjectIdHex", 16}, {"filenameMode", 3}},
             invalid("parentObjectIdHex", "invalid type: integer `16`, expected a string")},
            {{{"filePath", ten}, {"filenameMode", InvokeJson::array()}},
             invalid("filenameMode", "invalid type: sequence, expected a string")},
        });
  // Neither the reservation nor a refused encryption may leave a file beside the input.
  EXPECT_EQ(test::folder_names(dir_ / "files"), (std::set<std::string>{"ten.bin"})) << "nothing was written";
  // An exit code of 0 shows that the runner ended normally after all these refusals.
  EXPECT_EQ(runner_.finish(), 0);
}

TEST_F(LooseFileErrors, EncryptNeedsAMasterDrive) {
  const std::string ten = file("ten.bin", known_bytes(10));
  // The first key file goes away so that the volume holds just the slave drive made next.
  fs::remove(drive_.record.key_path);
  // The result is dropped, so drive_ still describes the master drive that was removed.
  test::make_key_drive(dir_ / "volumes", "usb", 0x10, 3, kRoleSlave);
  // The runner has to scan again, or it would go on from the scan made in the constructor, which
  // saw a master.
  ASSERT_TRUE(call("dongle_scan_now").ok);
  // Both ways in are tried: ocv3 without offsets, and a given range. The range 0 to 10 fits the
  // ten-byte file, so the size check passes and the missing master is what gets reported.
  check("encrypt_with_reservation",
        {{{{"filePath", ten}, {"filenameMode", "ocv3"}}, "no MASTER key dongle available"},
         {{{"filePath", ten}, {"startOffset", 0}, {"endOffset", 10}}, "no MASTER key dongle available"}});
  EXPECT_EQ(runner_.finish(), 0);
}

TEST_F(LooseFileErrors, DecryptAndParseFormatErrors) {
  const std::string absent = (dir_ / "nothing.orvx").string();
  // Taken from the platform's own text for ENOENT, so the expected errors do not depend on its
  // wording.
  const std::string enoent = IoError::from_errno(ENOENT).text;
  const std::string folder = (dir_ / "files").string();
  // Three bytes are one short of a magic, so reading fails before a format can be chosen.
  const std::string three = file("three.orvx", {'O', 'C', 'V'});
  const std::string zip = file("a.zip", {'P', 'K', 3, 4, 20, 0, 0, 0});
  // Ten bytes hold a complete magic but not the rest of the prefix, which moves the failure one
  // step further than in the three-byte file.
  const std::string short_v3 = file("short.orvx", {'O', 'C', 'V', '3', 1, 0, 0, 0, 9, 9});
  // With 400 bytes after the prefix the file is long enough, which leaves the version as the
  // reason for refusal.
  const std::string v3_version = file("v3.orvx", prefix_file(kMagicOcv3, 2, kAbsentUid, 1, 400));
  const std::string v2_version = file("v2.orvx", prefix_file(kMagicOcv2, 9, kAbsentUid, 1, 400));
  // 279 - 40 leaves 239 bytes after the prefix. The OCV2 file in FilesWhoseKeyDriveIsAbsent has
  // 240 and is parsed, so this one is a single byte too short.
  const std::string v2_short = file("v2short.orvx", prefix_file(kMagicOcv2, 1, kAbsentUid, 1, 279 - 40));
  const std::string otp_version = file("otpv.orvx", otp1_file(kAbsentUid, 128, 5, 2));
  const std::string otp_short = file("otps.orvx", {'O', 'T', 'P', '1', 1, 0, 0, 0, 9, 9});
  const std::string orvn_version = file("orvn.orvx", test::orvn_file(kAbsentUid, 2, 1, 5, 0, 5, known_bytes(5)));
  // A folder is not a file to open at all.
  const std::string not_a_file(kNotRegularFile);

  // Both commands must word these errors alike. Failures to open the file are not in this list,
  // because decrypting says "open encrypted" and parsing says "open encrypted file".
  const std::vector<EncryptErrorCase> common = {
      {{{"filePath", three}}, "read magic: failed to fill whole buffer"},
      {{{"filePath", zip}}, "unsupported encrypted file format"},
      {{{"filePath", short_v3}}, "read prefix: failed to fill whole buffer"},
      {{{"filePath", v3_version}}, "parse OCV3 prefix: unsupported OCV3 version 2"},
      {{{"filePath", v2_version}}, "parse OCV2 prefix: unsupported V2 version 9"},
      {{{"filePath", otp_version}}, "parse OTP1 header: unsupported version"},
      {{{"filePath", otp_short}}, "parse OTP1 header: failed to fill whole buffer"},
      {{{"filePath", orvn_version}}, "parse ENC header: BadVersion(2)"},
  };
  std::vector<EncryptErrorCase> decrypt = common;
  decrypt.push_back({InvokeJson::object(), "missing parameter: filePath"});
  decrypt.push_back({{{"filePath", absent}}, "open encrypted: " + enoent});
  decrypt.push_back({{{"filePath", folder}}, "open encrypted: " + not_a_file});
  // Decrypting does not know the key `path`, which parsing accepts, so the file given here counts
  // as missing.
  decrypt.push_back({{{"path", three}}, "missing parameter: filePath"});
  decrypt.push_back({{{"filePath", 7}, {"outPath", 8}},
                     "invalid args `filePath` for command `decrypt_encrypted_file`: invalid type: integer `7`, "
                     "expected a string"});
  // The file itself is malformed too, yet the wrong type of outPath is reported: argument types
  // are checked before the file is read.
  decrypt.push_back({{{"filePath", three}, {"outPath", 8}},
                     "invalid args `outPath` for command `decrypt_encrypted_file`: invalid type: integer `8`, "
                     "expected a string"});
  check("decrypt_encrypted_file", decrypt);

  std::vector<EncryptErrorCase> parse = common;
  parse.push_back({InvokeJson::object(), "missing parameter: filePath"});
  parse.push_back({{{"path", absent}}, "open encrypted file: " + enoent});
  parse.push_back({{{"filePath", folder}}, "open encrypted file: " + not_a_file});
  // Only the parse list has this case; its other OCV2 file stops at the version.
  parse.push_back({{{"filePath", v2_short}}, "truncated OCV2"});
  // `path` wins over `filePath`.
  parse.push_back({{{"path", three}, {"filePath", zip}}, "read magic: failed to fill whole buffer"});
  // A null `path` counts as absent, so filePath is used and the error is that of the zip file.
  parse.push_back({{{"path", nullptr}, {"filePath", zip}}, "unsupported encrypted file format"});
  // Both values have the wrong type, and the error names `path`, the key that is read first.
  parse.push_back({{{"path", 1}, {"filePath", 2}},
                   "invalid args `path` for command `parse_encrypted_header`: invalid type: integer `1`, expected a "
                   "string"});
  check("parse_encrypted_header", parse);
  EXPECT_EQ(runner_.finish(), 0);
}

TEST_F(LooseFileErrors, FilesWhoseKeyDriveIsAbsent) {
  const fs::path out = location("out");
  // The object ids given here return in decimal in the parse replies: 0x1234 is 4660 and 0x5678 is
  // 22136.
  const std::string v3 = file("v3.orvx", prefix_file(kMagicOcv3, 1, kAbsentUid, 0x1234, 300));
  const std::string v2 = file("v2.orvx", prefix_file(kMagicOcv2, 1, kAbsentUid, 0x5678, 240));
  // The pad offset 100 lies below the 128 bytes of the key header. Subtracting them stops at 0, so
  // the parse reply gives file_start 0 and file_end 0 + 33 = 33.
  const std::string otp = file("notes.txt.orvx", otp1_file(kAbsentUid, 100, 33));
  const std::string orvn = file("old.orvx", test::orvn_file(kAbsentUid, 1, 77, 12, 5000, 5012, known_bytes(12)));
  // An absent drive is a normal reply with ok false inside, not a command error, which is why
  // these cases use ok_text. The uid stays empty although the file's header names one.
  const auto no_drive = [&](const std::string& input, const std::string& kind, std::uint64_t size) {
    return R"({"ok":false,"message":"Please insert a valid key dongle.","input_path":)" + quoted(input) +
           R"(,"output_path":null,"kind":")" + kind + R"(","key_uid_hex":"","file_size":)" + std::to_string(size) + "}";
  };
  // The message and id are inserted as finished JSON, so a caller passes null, a bare number or an
  // already quoted text. The kind gets its quotes here.
  const auto header = [&](const std::string& message, const std::string& kind, const std::string& id,
                          std::uint64_t size, std::uint64_t start, std::uint64_t end) {
    return R"({"ok":true,"message":)" + message + R"(,"kind":")" + kind + R"(","key_uid_hex":")" + kAbsentUidHex +
           R"(","file_id":)" + id + R"(,"file_size":)" + std::to_string(size) + R"(,"file_start":)" +
           std::to_string(start) + R"(,"file_end":)" + std::to_string(end) + R"(,"uid_matches":false})";
  };
  // The size is known without the key for OTP1 and ORVN, whose headers state it, and is reported
  // as 0 for OCV3 and OCV2.
  const std::pair<std::string, std::string> decrypt[] = {
      {v3, no_drive(v3, "OCV3", 0)},
      {v2, no_drive(v2, "OCV2", 0)},
      {otp, no_drive(otp, "OTP1", 33)},
      {orvn, no_drive(orvn, "ORVN", 12)},
  };
  for (const auto& [input, reply] : decrypt)
    EXPECT_EQ(ok_text(call("decrypt_encrypted_file", {{"filePath", input}, {"outPath", out.string()}})), reply);
  // The output folder was named in each request, and without a key nothing may appear in it.
  EXPECT_TRUE(test::folder_names(out).empty());

  // Parsing succeeds without the drive, and just OCV3 adds a message asking for it. ORVN's offsets
  // 5000 and 5012 are passed on as stored, without taking off the key header.
  const std::pair<std::string, std::string> parse[] = {
      {v3, header(quoted("Insert matching key dongle to read OCV3 metadata"), "OCV3", "4660", 0, 0, 0)},
      {v2, header("null", "OCV2", "22136", 0, 0, 0)},
      {otp, header("null", "OTP1", "null", 33, 0, 33)},
      {orvn, header("null", "ORVN", "77", 12, 5000, 5012)},
  };
  for (const auto& [input, reply] : parse)
    EXPECT_EQ(ok_text(call("parse_encrypted_header", {{"filePath", input}})), reply);

  // Sums saturate instead of wrapping.
  const auto far_header = serialize_otp_stream_header(OtpStreamHeader::make(kAbsentUid, kU64Max - 10, 1000));
  // The file is a bare header with no payload, yet the reply gives a size of 1000: parsing takes
  // the size from the header and does not compare it with the file's length.
  const std::string far = file("far.orvx", std::vector<std::uint8_t>(far_header.begin(), far_header.end()));
  // The start is kU64Max - 10 less the 128 header bytes, that is kU64Max - 138. Adding 1000 would
  // pass the limit, so file_end stays at kU64Max; a wrapped sum would put the end before the
  // start.
  EXPECT_EQ(ok_text(call("parse_encrypted_header", {{"filePath", far}})),
            header("null", "OTP1", "null", 1000, kU64Max - 10 - 128, kU64Max));
  EXPECT_EQ(runner_.finish(), 0);
}

}  // namespace
}  // namespace qs
