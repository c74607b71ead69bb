/*
 * Exercises the setup.ini reader from file bytes to finished record. A helper writes the given
 * content into the sandbox, points a new record at that folder and runs the full read, including
 * the build-number completion. One large document with deliberately odd entries serves three
 * tests, while smaller ones cover defaults, fallbacks, scanner sections and failing numbers. The
 * number helpers and the completion table are also called directly at their limits. Command lines
 * are encoded with the iconv and base64 tools, so the decoder is checked against an independent
 * encoder.
 */
#include "kalvik/setup_ini.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "kalvik/testing/installer_fixture.h"
#include "root/text.h"
#include "sandbox.h"

namespace qel::kalvik {
namespace {

using testing::utf16_with_bom;

// The record of a setup.ini with this content (in the sandbox's "setup" folder).
struct read_result {
  SetupData data;
  bool ok = false;
};
// The location must be set before the read, because the reader opens the path stored in the
// record. Each call overwrites the same file but starts with a new record, so nothing carries over
// from an earlier call.
read_result read_ini(const std::string& bytes) {
  qel::test::write_file(qel::test::sandbox_path("setup/setup.ini"), bytes);
  read_result result;
  result.data.SetLocation(testing::in_sandbox("setup"));
  result.ok = ReadSetupIni(result.data);
  return result;
}

// What iconv and base64 make of a UTF-8 text: the installer's encoding of a command line.
std::string encode_command_line(const std::string& utf8) {
  // The text goes through a file, so its quotes and backslashes never meet the shell. The -w0
  // option keeps the base64 on one line, as an ini value has to be.
  const std::string path = qel::test::write_file(qel::test::sandbox_path("cmdline.txt"), utf8);
  int status = -1;
  std::string encoded = qel::test::run_command("iconv -f UTF-8 -t UTF-16LE '" + path + "' | base64 -w0", &status);
  EXPECT_EQ(status, 0);
  return encoded;
}

// Several entries are there to be skipped or replaced. Steps 0 and 256 both reduce to 0, and
// "Balloon" and "Other" are in no table. The current program part has a dsa but neither name nor
// version, so the fallback must fill it. "extra" carries the name iex and "short" has only two
// pieces. [product.groups] must lose against the program's own groups.
std::string full_ini(const std::string& command_line) {
  return "[Common]\r\n"
         "GUID=1b4e28ba-2fa1-41d2-883f-0016d3cca427\r\n"
         "GuidCreated=1600000000123\r\n"
         "Edition=1\r\nRealEdition=3\r\nNewEdition=17\r\n"
         "SubEdition=pro\r\nNewSubEdition=ultimate\r\n"
         "ProductId=lumiscan-qx\r\nBuildId=b-77\r\nCookie=c00kie\r\nDebug=2\r\n"
         "NewDirectoryName=Fresh\r\nPsh=psh-1\r\nGaCid=ga-2\r\nPreviousEditions=5,,7\r\n"
         "[NewInstaller]\r\nLauncher=start.exe\r\nParams=--quiet\r\n"
         "[DelayedInstallation]\r\nIsNeeded=1\r\nCmdLine=" +
         command_line +
         "\r\n"
         "[DelayedInstallation.0]\r\nSetupStartType=Progress\r\n"
         "[DelayedInstallation.256]\r\nSetupStartType=Progress\r\n"
         "[DelayedInstallation.257]\r\nSetupStartType=SILENT\r\nSetupProgressType=Balloon\r\nUiStartType=welcome\r\n"
         "[DelayedInstallation.257.Components]\r\nzeta=1\r\nAlpha=1\r\n"
         "[DelayedInstallation.3]\r\nSetupStartType=shellicon\r\nSetupProgressType=Dialog\r\nUiStartType=Other\r\n"
         "[parts.program.current]\r\nname=\r\nversion=0\r\ndsa=00FFa1\r\n"
         "[parts.program.latest]\r\nname=q\r\nversion=1400\r\ntime=-5\r\n"
         "[parts.program.groups]\r\nkvr_gen_core=1\r\noff=0\r\n"
         "[product.parts.current]\r\nprogram=p,1234,99\r\nextra=iex,1,2\r\nshort=a,1\r\nsetup=s,2505,7\r\n"
         "[product.groups]\r\nignored=1\r\n";
}

TEST(SetupIni, ReadsEveryKeyInBothEncodings) {
  // The last two characters are U+00E9 and U+1F600. The second needs a surrogate pair in UTF-16,
  // so the decoder has to join two units into one character.
  const std::string command_line = "setup.exe /s \"C:\\Pro gram\" \xC3\xA9\xF0\x9F\x98\x80";
  const std::string text = full_ini(encode_command_line(command_line));
  // The same content comes as plain bytes, as UTF-16 with a byte order mark and as UTF-8 with one;
  // all three must give equal records.
  for (const std::string& bytes : {text, utf16_with_bom(text), "\xEF\xBB\xBF" + text}) {
    SCOPED_TRACE(bytes.size());
    const read_result r = read_ini(bytes);
    ASSERT_TRUE(r.ok);
    const SetupData& d = r.data;
    EXPECT_EQ(d.guid, L"1b4e28ba-2fa1-41d2-883f-0016d3cca427");
    // The value does not fit 32 bits, so it shows that the time is read at full width.
    EXPECT_EQ(d.guid_created, 1600000000123);
    EXPECT_EQ(d.edition, 1);
    EXPECT_EQ(d.real_edition, 3);
    EXPECT_EQ(d.new_edition, 17);
    EXPECT_EQ(d.subedition, L"pro");
    EXPECT_EQ(d.new_subedition, L"ultimate");
    EXPECT_EQ(d.product_id, L"lumiscan-qx");
    EXPECT_EQ(d.build_id, L"b-77");
    EXPECT_EQ(d.cookie, L"c00kie");
    // Debug is 2 in the document: any number other than zero switches it on.
    EXPECT_TRUE(d.debug);
    EXPECT_EQ(d.psh, L"psh-1");
    EXPECT_EQ(d.gacid, L"ga-2");
    EXPECT_EQ(d.previous_editions, (std::vector<std::uint32_t>{5, 7}));
    EXPECT_EQ(d.new_installer.directory, L"Fresh") << "NewDirectoryName stands in for an empty Directory";
    EXPECT_EQ(d.new_installer.launcher, L"start.exe");
    EXPECT_EQ(d.new_installer.params, L"--quiet");
    EXPECT_TRUE(d.delayed_install_needed);
    EXPECT_EQ(d.delayed_install_cmdline, root::to_wide(command_line));
  }
}

TEST(SetupIni, DelayedInstallationSteps) {
  const read_result r = read_ini(full_ini(""));
  ASSERT_TRUE(r.ok);
  ASSERT_EQ(r.data.delayed_installs.size(), 2u) << "steps 0 and 256 are skipped";
  const DelayedInstall& first = r.data.delayed_installs.at(1);  // section 257
  // "SILENT" matches "Silent" because the table lookup ignores case.
  EXPECT_EQ(first.setup_start_type, 2u);
  EXPECT_EQ(first.setup_progress_type, 2u) << "Balloon is unknown";
  EXPECT_EQ(first.ui_start_type, 2u) << "welcome in any case";
  // The set orders by code unit, so the upper-case "Alpha" comes before "zeta", although the
  // document lists them the other way round.
  EXPECT_EQ(first.components, (std::set<std::wstring, utf16_less>{L"Alpha", L"zeta"}));
  const DelayedInstall& third = r.data.delayed_installs.at(3);
  EXPECT_EQ(third.setup_start_type, 4u);
  EXPECT_EQ(third.setup_progress_type, 1u);
  // "Other" is not in the table and falls back to 1, the code of "Silent".
  EXPECT_EQ(third.ui_start_type, 1u);
  EXPECT_TRUE(third.components.empty());
  EXPECT_EQ(r.data.delayed_install_cmdline, L"");
}

TEST(SetupIni, PartsWithFallbackAndBuildNumberCompletion) {
  const read_result r = read_ini(full_ini(""));
  ASSERT_TRUE(r.ok);
  const auto& components = r.data.components;
  const ComponentInfo& program = components.at(L"program");
  // The empty name and the zero version in [parts.program.current] let "p,1234,99" in. The
  // completion runs afterwards and so sees the filled version: 1234 is above 909 and not above
  // 1382, which gives 6.0.
  EXPECT_EQ(program.current.name, L"p");
  EXPECT_EQ(program.current.version, 0x060004D2u) << "1234 with edition 1 is 6.0.1234";
  EXPECT_EQ(program.current.time, 99);
  EXPECT_EQ(program.current.dsa, (std::vector<std::uint8_t>{0x00, 0xFF, 0xA1})) << "kept by the fallback";
  EXPECT_EQ(program.latest.name, L"q");
  // This part had a name and a version from the start, so only the completion touched it: 1400 is
  // 0x578 and lies between 1383 and 1474.
  EXPECT_EQ(program.latest.version, 0x07000578u) << "1400 is 7.0";
  EXPECT_EQ(program.latest.time, -5);
  EXPECT_EQ(program.groups, (std::map<std::wstring, std::int32_t, utf16_less>{{L"kvr_gen_core", 1}, {L"off", 0}}))
      << "[product.groups] only fills empty groups";
  EXPECT_EQ(components.count(L"extra"), 0u) << "iex";
  EXPECT_EQ(components.count(L"short"), 0u) << "two pieces";
  // The setup component has no [parts] section at all; the fallback creates it, and the completion
  // still reaches it.
  EXPECT_EQ(components.at(L"setup").current.version, 0x0A0309C9u) << "2505 with edition 1 is 10.3";
}

// [product.parts.*] fills a part that has no name or no version; a part with both keeps them.
TEST(SetupIni, FallbackFillsPartsWithoutNameOrVersion) {
  // Each case leaves out something different: the whole section, the version, the name, or
  // nothing. Only the last one keeps its own values; the other three take "p" and 1234, completed
  // to 6.0 for edition 1.
  struct Case {
    const char* part;  // [parts.program.current], empty: none
    const wchar_t* name;
    std::uint32_t version;
  } cases[] = {
      {"", L"p", 0x060004D2},
      {"name=q\nversion=0\n", L"p", 0x060004D2},
      {"name=\nversion=1400\n", L"p", 0x060004D2},
      {"name=q\nversion=1400\n", L"q", 0x07000578},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.part);
    std::string text = "[Common]\nEdition=1\n[product.parts.current]\nprogram=p,1234,0\n";
    if (*c.part) text += std::string("[parts.program.current]\n") + c.part;
    const read_result r = read_ini(text);
    ASSERT_TRUE(r.ok);
    const PartVersion& current = r.data.components.at(L"program").current;
    EXPECT_EQ(current.name, c.name);
    EXPECT_EQ(current.version, c.version);
  }
}

TEST(SetupIni, MissingKeysGiveDefaults) {
  // This record is never read into; it only supplies a second random GUID to compare with.
  SetupData blank;
  const std::wstring fresh_guid = blank.guid;
  // The single comma splits into empty pieces only, so the list of editions must stay empty.
  // [Other] is a section the reader does not look at.
  const read_result r = read_ini("[Common]\nPreviousEditions=,\n[Other]\nx=1\n");
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.data.edition, -1);
  EXPECT_EQ(r.data.real_edition, -1);
  EXPECT_EQ(r.data.new_edition, -1);
  EXPECT_EQ(r.data.guid_created, 0);
  EXPECT_NE(r.data.guid, L"") << "the record's own GUID";
  EXPECT_NE(r.data.guid, fresh_guid) << "each record draws its own";
  EXPECT_EQ(r.data.product_id, L"");
  EXPECT_FALSE(r.data.debug);
  EXPECT_TRUE(r.data.previous_editions.empty());
  EXPECT_EQ(r.data.new_installer.directory, L"New");
  EXPECT_EQ(r.data.new_installer.launcher, L"kalvik.exe");
  EXPECT_FALSE(r.data.delayed_install_needed);
  EXPECT_TRUE(r.data.delayed_installs.empty());
  // The two entries come from the fallback step, which creates "program" and "dfq" even when the
  // document names no part.
  ASSERT_EQ(r.data.components.size(), 2u);
  for (const wchar_t* id : {L"program", L"dfq"}) {
    const ComponentInfo& component = r.data.components.at(id);
    EXPECT_EQ(component.current.name, L"");
    EXPECT_EQ(component.current.version, 0u);
    EXPECT_TRUE(component.groups.empty());
  }
}

TEST(SetupIni, DefinitionsScannerSections) {
  const read_result r = read_ini(
      "[products.dfq.scanner.current]\nversion=168496141\ntime=77\n"
      "[products.dfq.scanner.latest]\nversion=9\n"
      "[products.dfq.scanner.groups]\ndfq_defs_boot=3\n"
      "[product.groups]\nkvr_gen_core=5\nother=0\n");
  ASSERT_TRUE(r.ok);
  const ComponentInfo& dfq = r.data.components.at(L"dfq");
  // 168496141 is 0x0A0B0C0D, already a full packed version.
  EXPECT_EQ(dfq.current.version, 0x0A0B0C0Du);
  EXPECT_EQ(dfq.current.time, 77);
  EXPECT_EQ(dfq.latest.version, 9u) << "no completion outside program and setup";
  // The scanner groups keep their number, 3, while the 5 from [product.groups] is stored for
  // "program" as 1.
  EXPECT_EQ(dfq.groups.at(L"dfq_defs_boot"), 3);
  EXPECT_EQ(r.data.components.at(L"program").groups,
            (std::map<std::wstring, std::int32_t, utf16_less>{{L"kvr_gen_core", 1}, {L"other", 0}}));
}

TEST(SetupIni, CompletionTableBoundaries) {
  struct Case {
    std::int32_t edition;
    std::uint32_t build;
    std::uint32_t bits;
  };
  // The builds lie on both sides of each step: 720 is the last one for 5.0, 721 the first for 5.1.
  // Editions 4, -1 and 0 belong to neither table and give 8.0 whatever the build, as 2505 with
  // edition 0 shows.
  const Case cases[] = {
      {1, 1, 0x05000000},     {2, 720, 0x05000000},   {3, 721, 0x05010000},   {14, 909, 0x05010000},
      {1, 910, 0x06000000},   {1, 1382, 0x06000000},  {1, 1383, 0x07000000},  {1, 1474, 0x07000000},
      {1, 1475, 0x08000000},  {1, 1995, 0x08000000},  {1, 1996, 0x09000000},  {1, 2021, 0x09000000},
      {1, 2022, 0x0A000000},  {1, 2208, 0x0A000000},  {1, 2209, 0x0A020000},  {1, 2214, 0x0A020000},
      {1, 2215, 0x0A030000},  {1, 65535, 0x0A030000}, {17, 2504, 0x0A000000}, {18, 2505, 0x0A020000},
      {20, 2506, 0x0A030000}, {4, 100, 0x08000000},   {-1, 100, 0x08000000},  {0, 2505, 0x08000000},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(detail::completion_bits(static_cast<std::uint32_t>(c.edition), c.build), c.bits)
        << c.edition << " " << c.build;
  }
  // Only versions 1..65535 of program and setup are completed.
  const read_result r = read_ini(
      "[Common]\nEdition=18\n"
      "[parts.setup.current]\nname=s\nversion=2505\n[parts.setup.latest]\nname=s\nversion=65536\n"
      "[parts.program.current]\nname=p\nversion=0\n[parts.other.current]\nname=o\nversion=2505\n");
  ASSERT_TRUE(r.ok);
  // With edition 18 build 2505 (0x9C9) is 10.2, while the classic editions place the same build at
  // 10.3.
  EXPECT_EQ(r.data.components.at(L"setup").current.version, 0x0A0209C9u);
  // 65536 is 0x10000, so it already has a minor bit and counts as a complete version.
  EXPECT_EQ(r.data.components.at(L"setup").latest.version, 65536u);
  EXPECT_EQ(r.data.components.at(L"program").current.version, 0u);
  EXPECT_EQ(r.data.components.at(L"other").current.version, 2505u);
}

// The mended fault: a number that does not convert fails the read and leaves the record as it
// was, where a conversion error used to escape to the caller of the installer state.
TEST(SetupIni, NumbersThatDoNotConvertFailTheRead) {
  // The four bodies fail in different ways: no digits, a number one above the 32-bit range, an
  // empty piece between commas and the non-hexadecimal digit "g". The first three reach the
  // conversion only because no [parts.program.*] section supplies a complete part.
  const char* const bodies[] = {
      "[product.parts.current]\nprogram=p,abc,0\n",
      "[product.parts.latest]\nprogram=p,4294967296,0\n",
      "[product.parts.current]\nprogram=p,,0\n",
      "[parts.program.current]\nname=p\nversion=1\ndsa=0g\n",
  };
  for (const char* body : bodies) {
    SCOPED_TRACE(body);
    const read_result r = read_ini(std::string("[Common]\nEdition=5\nProductId=x\n") + body);
    EXPECT_FALSE(r.ok);
    // Edition=5 and ProductId=x are read before the failing number, so the old values here show
    // that the working copy was dropped.
    EXPECT_EQ(r.data.edition, -1) << "untouched";
    EXPECT_EQ(r.data.product_id, L"");
    EXPECT_TRUE(r.data.components.empty());
  }
  // The folder is never created, so loading itself fails. The empty component map shows that the
  // fallback step, which would add two entries, did not run.
  const read_result missing = [] {
    read_result r;
    r.data.SetLocation(testing::in_sandbox("nowhere"));
    r.ok = ReadSetupIni(r.data);
    return r;
  }();
  EXPECT_FALSE(missing.ok);
  EXPECT_TRUE(missing.data.components.empty());
}

TEST(SetupIni, VersionPiecesFollowStoulOnA32BitLong) {
  const std::pair<const wchar_t*, std::uint32_t> valid[] = {
      {L"0", 0}, {L" 12x", 12}, {L"+7", 7}, {L"-1", 0xFFFFFFFF}, {L"4294967295", 0xFFFFFFFF}, {L"007", 7}};
  for (const auto& [text, value] : valid) EXPECT_EQ(detail::to_u32(text), value) << root::to_narrow(text);
  // A sign or a blank alone is not a number; at least one digit has to follow.
  for (const wchar_t* text : {L"", L"x1", L" ", L"-"}) EXPECT_THROW(detail::to_u32(text), std::invalid_argument);
  // The first value is one above the limit, the second shows that a minus sign does not widen the
  // range, and the third overflows even 64 bits but saturates and is still refused.
  for (const wchar_t* text : {L"4294967296", L"-4294967296", L"99999999999999999999"})
    EXPECT_THROW(detail::to_u32(text), std::out_of_range);
}

TEST(SetupIni, LeadingIntegersSaturateAtTheSixtyFourBitLimits) {
  // 9223372036854775808 is 2^63, one above the largest positive value. The next case adds another
  // digit to it, so the limit must hold while further digits are read, not only at the first
  // overflow.
  const std::pair<const wchar_t*, std::int64_t> cases[] = {
      {L"", 0},
      {L"x5", 0},
      {L" \t-12ab", -12},
      {L"+9223372036854775807", INT64_MAX},
      {L"9223372036854775808", INT64_MAX},
      {L"92233720368547758080", INT64_MAX},
      {L"-9223372036854775808", INT64_MIN},
      {L"-99999999999999999999999", INT64_MIN},
  };
  for (const auto& [text, value] : cases) EXPECT_EQ(LeadingInteger(text), value) << root::to_narrow(text);
}

}  // namespace
}  // namespace qel::kalvik
