/*
 * Checks the version reader against xmllint and hand-written values, then the choice between a
 * product's own and running version documents, the path joins and the vantrel.ini readings. The
 * tests put their documents into the sandbox and read them back through the public functions,
 * comparing versions as dotted text. The agreement tests start xmllint as a separate process, so
 * they fail where that tool is not installed.
 */
#include "kalvik/product_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

#include "kalvik/testing/installer_fixture.h"
#include "root/exceptions.h"
#include "root/text.h"
#include "sandbox.h"

namespace qel::kalvik {
namespace {

using qel::test::run_command;
using qel::test::sandbox_path;
using qel::test::write_file;
using testing::in_sandbox;

std::string dotted(const ProductInfoVersion& v) {
  return std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.build) + "." +
         std::to_string(v.revision);
}

// What xmllint selects with the same path, or "(unreadable)" when it cannot parse the file.
std::string xmllint_version(const std::string& path) {
  int status = -1;
  // The exit status, not the text, tells a document that cannot be parsed from one without a
  // version, since both can print nothing. The path stands in single quotes, so it must not
  // contain one itself.
  std::string text = run_command("xmllint --xpath 'string(/product-info/version)' '" + path + "' 2>/dev/null", &status);
  if (!text.empty() && text.back() == '\n') text.pop_back();  // the tool ends its output with one
  return status == 0 ? text : "(unreadable)";
}

TEST(ProductInfoVersion, AgreesWithXmllint) {
  struct Case {
    const char* name;
    std::string bytes;
    const char* version;  // what the reader gives, written out by hand
  };
  const std::string utf16 = [] {
    const std::string plain =
        "<?xml version=\"1.0\" encoding=\"UTF-16\"?><product-info><version>10.3.2505.1"
        "</version></product-info>";
    return std::string("\xFF\xFE", 2) + root::to_utf16le(root::to_wide(plain));
  }();
  // Each version here has four plain numbers, because xmllint returns the raw text while the
  // reader returns parsed parts, and only then are the two equal as text. The 300 shows that a
  // part may exceed 255.
  const Case cases[] = {
      {"plain", "<product-info><version>10.3.2505.1</version></product-info>", "10.3.2505.1"},
      {"declared",
       "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<product-info build=\"x\">\n  <version>300.1.2.3"
       "</version>\n  <name>qx</name>\n</product-info>\n",
       "300.1.2.3"},
      {"utf16", utf16, "10.3.2505.1"},
      {"cdata", "<product-info><version><![CDATA[4.5.6.7]]></version></product-info>", "4.5.6.7"},
      {"first of two", "<product-info><version>1.2.3.4</version><version>5.6.7.8</version></product-info>", "1.2.3.4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = write_file(sandbox_path(std::string(c.name) + ".xml"), c.bytes);
    const std::string oracle = xmllint_version(path);
    EXPECT_EQ(oracle, c.version);
    EXPECT_EQ(dotted(ReadProductInfoVersion(root::to_wide(path))), oracle);
  }
}

TEST(ProductInfoVersion, PartialAndMissingVersions) {
  struct Case {
    const char* name;
    const char* bytes;
    const char* xmllint;
    const char* version;
  };
  const Case cases[] = {
      {"short", "<product-info><version>7.1</version></product-info>", "7.1", "7.1.0.0"},
      {"padded", "<product-info><version> 2.3.4.5 </version></product-info>", " 2.3.4.5 ", "2.3.4.5"},
      {"text", "<product-info><version>beta</version></product-info>", "beta", "0.0.0.0"},
      {"other root", "<other><version>1.2.3.4</version></other>", "", "0.0.0.0"},
      {"no element", "<product-info/>", "", "0.0.0.0"},
      {"malformed", "<product-info><version>1.2.3.4</version>", "(unreadable)", "0.0.0.0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = write_file(sandbox_path(std::string(c.name) + ".xml"), c.bytes);
    EXPECT_EQ(xmllint_version(path), c.xmllint);
    EXPECT_EQ(dotted(ReadProductInfoVersion(root::to_wide(path))), c.version);
  }
  EXPECT_EQ(dotted(ReadProductInfoVersion(in_sandbox("absent.xml"))), "0.0.0.0");
  ASSERT_EQ(::mkdir(sandbox_path("folder.xml").c_str(), 0755), 0);
  EXPECT_EQ(dotted(ReadProductInfoVersion(in_sandbox("folder.xml"))), "0.0.0.0");
}

TEST(ProductInfoVersion, RunningCopyWinsWhenItIsAFile) {
  ::setenv("CommonProgramFiles", sandbox_path("opt/common").c_str(), 1);
  const std::string folder = sandbox_path("opt/common/Lumiscan/Vantrel/lumiscan-qx");
  write_file(folder + "/product-info.xml", "<product-info><version>1.0.0.0</version></product-info>");
  EXPECT_EQ(dotted(GetRunningProductVersion(L"lumiscan-qx")), "1.0.0.0");
  ASSERT_EQ(::mkdir((folder + "/running").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((folder + "/running/product-info.xml").c_str(), 0755), 0);
  EXPECT_EQ(dotted(GetRunningProductVersion(L"lumiscan-qx")), "1.0.0.0") << "a folder of that name";
  ASSERT_EQ(::rmdir((folder + "/running/product-info.xml").c_str()), 0);
  write_file(folder + "/running/product-info.xml", "<product-info><version>2.0.1.0</version></product-info>");
  EXPECT_EQ(dotted(GetRunningProductVersion(L"lumiscan-qx")), "2.0.1.0");
  EXPECT_THROW(GetRunningProductVersion(L""), exceptions::error);
}

// A separator at the end of the folder is not doubled, and an empty folder gives the bare file
// name rather than a path from the root.
TEST(ProductInfoVersion, PathJoins) {
  EXPECT_EQ(GetProductInfoPath(L"/opt/qx"), L"/opt/qx/product-info.xml");
  EXPECT_EQ(GetProductInfoPath(L"C:\\qx\\"), L"C:\\qx\\product-info.xml");
  EXPECT_EQ(GetProductInfoPath(L""), L"product-info.xml");
  EXPECT_EQ(GetRunningProductInfoPath(L"/opt/qx/"), L"/opt/qx/running/product-info.xml");
}

TEST(VantrelProductFiles, GroupsEditionAndSubEdition) {
  EXPECT_EQ(GetDefinitionsProductId(), L"lumiscan-wz-dfq");
  // These checks must come before the file is written. The same product is asked again afterwards,
  // so they also show that a result without the file is not remembered.
  EXPECT_FALSE(IsProductGroupEnabled(L"lumiscan-qx", L"kvr_gen_core")) << "no file";
  EXPECT_EQ(GetProductEdition(L"lumiscan-qx"), -1);
  EXPECT_EQ(GetProductSubEdition(L"lumiscan-qx"), L"");
  write_file(sandbox_path("var/lib/Lumiscan/Vantrel/lumiscan-qx/vantrel.ini"),
             testing::utf16_with_bom("[lumiscan-qx.groups]\r\nkvr_gen_core=1\r\noff=0\r\nword=on\r\n"
                                     "[lumiscan-qx.product]\r\nEdition=18\r\nSubEdition=pro\r\n"));
  EXPECT_TRUE(IsProductGroupEnabled(L"lumiscan-qx", L"kvr_gen_core"));
  EXPECT_TRUE(IsProductGroupEnabled(L"lumiscan-qx", L"KVR_GEN_CORE")) << "ini keys ignore case";
  EXPECT_FALSE(IsProductGroupEnabled(L"lumiscan-qx", L"off"));
  // "on" does not start with a number, so it reads as zero and the group counts as off.
  EXPECT_FALSE(IsProductGroupEnabled(L"lumiscan-qx", L"word"));
  EXPECT_FALSE(IsProductGroupEnabled(L"lumiscan-qx", L"absent"));
  EXPECT_EQ(GetProductEdition(L"lumiscan-qx"), 18);
  EXPECT_EQ(GetProductSubEdition(L"lumiscan-qx"), L"pro");
}

}  // namespace
}  // namespace qel::kalvik
