// Signed builds: what the check accepts, and every way a fetched file can fail it.
#include "UpdateTestSupport.h"

#include "support/LocalHttpServer.h"
#include "app/core/update/SignedBuild.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>
#include <sys/stat.h>

using namespace morv::downloader;
using knbt::test::RunCommand;
using knbt::test::Scaled;
using knbt::test::SignWith;

namespace {

// Builds a program image of `size` copies of `fill` whose first four bytes are the ELF magic;
// different fill bytes give different programs of the same length.
std::string Program(char fill, std::size_t size = 4096)
{
    std::string p(size, fill);
    p.replace(0, 4,
              "\x7f"
              "ELF");
    return p;
}

// Reads back the signature of a freshly signed 'r' program at `version`, the build every check
// compares against; the EXPECT fails the calling test when it does not read as Valid.
BuildSignature Running(const std::string& version = "1.0.0.1")
{
    BuildSignature own;
    EXPECT_EQ(ReadBuildSignature(SignWith(Program('r'), version, TEST_KEY, TEST_CERT), own), SignatureCheck::Valid);
    return own;
}

TEST(SignedBuild, SignedFileNamesItsSignerAndVersionAndKeepsTheProgramBytes)
{
    const std::string program = Program('a');
    const std::string file = SignWith(program, "1.0.0.2", TEST_KEY, TEST_CERT);
    // The signed file begins with the unchanged program bytes; the signature follows them.
    ASSERT_EQ(file.compare(0, program.size(), program), 0);

    BuildSignature own;
    ASSERT_EQ(ReadBuildSignature(file, own), SignatureCheck::Valid);
    EXPECT_EQ(own.version, "1.0.0.2");
    EXPECT_EQ(CertificateSubject(own.signerCertificate), "CN=knbt test signer");

    BuildSignature incoming;
    EXPECT_EQ(CheckNewBuild(file, Running(), incoming), SignatureCheck::Valid);
    EXPECT_EQ(incoming.version, "1.0.0.2");
}

struct Tampering {
    const char* name;
    // Turns the good signed file into the tampered one; cases that build their own file ignore it.
    std::function<std::string(const std::string& good)> make;
    SignatureCheck expected;
};
// Lets gtest print a case by its name instead of its contents.
void PrintTo(const Tampering& t, std::ostream* os)
{
    *os << t.name;
}

// Works on a copy, so `good` stays intact for the next case; `at` must lie inside the string.
std::string Flip(std::string s, std::size_t at, int bit = 0x01)
{
    s[at] = static_cast<char>(s[at] ^ bit);
    return s;
}

const std::size_t kProgramSize = 4096;

const Tampering kTamperings[] = {
    {"Unsigned", [](const std::string&) { return Program('b'); }, SignatureCheck::Unsigned},
    {"OtherKeySameSubject", [](const std::string&) { return SignWith(Program('b'), "1.0.0.2", OTHER_KEY, OTHER_CERT); },
     SignatureCheck::OtherSigner},
    {"SameVersion", [](const std::string&) { return SignWith(Program('b'), "1.0.0.1", TEST_KEY, TEST_CERT); },
     SignatureCheck::NotNewer},
    {"OlderVersion", [](const std::string&) { return SignWith(Program('b'), "1.0.0.0", TEST_KEY, TEST_CERT); },
     SignatureCheck::NotNewer},
    {"ProgramByteChanged", [](const std::string& g) { return Flip(g, 1000); }, SignatureCheck::BadSignature},
    {"LastProgramByteChanged", [](const std::string& g) { return Flip(g, kProgramSize - 1); },
     SignatureCheck::BadSignature},
    // "1.0.0.2" becomes "1.0.0.3": a newer-looking version is not what was signed.
    {"VersionChanged", [](const std::string& g) { return Flip(g, kProgramSize + 16 + 6); },
     SignatureCheck::BadSignature},
    {"SignatureByteChanged", [](const std::string& g) { return Flip(g, g.size() - 40); }, SignatureCheck::BadSignature},
    {"TruncatedInTheProgram", [](const std::string& g) { return g.substr(0, kProgramSize / 2); },
     SignatureCheck::Unsigned},
    {"TrailerCut", [](const std::string& g) { return g.substr(0, g.size() - 1); }, SignatureCheck::Unsigned},
    {"BytesAppended", [](const std::string& g) { return g + "x"; }, SignatureCheck::Unsigned},
    // A whole trailer moved: lengths that no longer add up to the file.
    {"ProgramBytesInserted", [](const std::string& g) { return "x" + g; }, SignatureCheck::Malformed},
    // A valid block of one build on the same-sized bytes of another.
    {"SignatureOfAnotherBuild",
     [](const std::string& g) {
         const std::string other = SignWith(Program('c'), "1.0.0.2", TEST_KEY, TEST_CERT);
         // Both programs have kProgramSize bytes, so the spliced file's lengths still fit; only
         // the signature, made over the 'c' program, no longer matches the 'a' bytes.
         return g.substr(0, kProgramSize) + other.substr(kProgramSize);
     },
     SignatureCheck::BadSignature},
};

class SignedBuildRefused : public ::testing::TestWithParam<Tampering> {};

TEST_P(SignedBuildRefused, CheckNamesTheFault)
{
    // The program length must equal kProgramSize, which the cases use for their offsets.
    const std::string good = SignWith(Program('a', kProgramSize), "1.0.0.2", TEST_KEY, TEST_CERT);
    BuildSignature incoming;
    EXPECT_EQ(CheckNewBuild(GetParam().make(good), Running(), incoming), GetParam().expected);
}

// Names each instance after its case, so a failing test names the fault; the names must stay valid
// gtest identifiers.
INSTANTIATE_TEST_SUITE_P(Cases, SignedBuildRefused, ::testing::ValuesIn(kTamperings),
                         [](const auto& c) { return std::string(c.param.name); });

// The build record, the signature value at the end of the CMS block and the trailer: no
// changed byte there passes. (Unsigned parts of a CMS block, such as the certificates it
// carries, may change without harm: the check uses only the running program's certificate.)
TEST(SignedBuild, NoChangedByteOfRecordSignatureValueOrTrailerIsAccepted)
{
    const std::string good = SignWith(Program('a', kProgramSize), "1.0.0.2", TEST_KEY, TEST_CERT);
    const BuildSignature running = Running();
    std::vector<std::size_t> positions;
    for (std::size_t i = 0; i < kBuildRecordSize; ++i) positions.push_back(kProgramSize + i);
    // The last kSignatureTrailerSize + 16 bytes: the trailer and, before it, the end of the CMS
    // block that holds the signature value.
    for (std::size_t i = 1; i <= kSignatureTrailerSize + 16; ++i) positions.push_back(good.size() - i);
    for (std::size_t at : positions) {
        // Flips the lowest and the highest bit of each position in turn, giving two files per
        // byte.
        for (int bit : {0x01, 0x80}) {
            BuildSignature incoming;
            ASSERT_NE(CheckNewBuild(Flip(good, at, bit), running, incoming), SignatureCheck::Valid)
                << "byte " << at << " of " << good.size() << ", bit " << bit;
        }
    }
}

TEST(SignedBuild, SigningRefusesBadInput)
{
    std::string key, cert, otherCert, out, error;
    ASSERT_TRUE(ReadWholeFile(TEST_KEY, key));
    ASSERT_TRUE(ReadWholeFile(TEST_CERT, cert));
    ASSERT_TRUE(ReadWholeFile(OTHER_CERT, otherCert));
    const std::string signedOnce = SignWith(Program('a'), "1.0.0.2", TEST_KEY, TEST_CERT);
    // Refused: a file that already carries a signature, an empty version, a version with
    // characters such as ';', a 64-character version, and a key that does not belong to the
    // certificate.
    EXPECT_FALSE(SignBuild(signedOnce, "1.0.0.3", key, cert, out, error));
    EXPECT_FALSE(SignBuild(Program('a'), "", key, cert, out, error));
    EXPECT_FALSE(SignBuild(Program('a'), "1.0;rm", key, cert, out, error));
    EXPECT_FALSE(SignBuild(Program('a'), std::string(64, '1'), key, cert, out, error));
    EXPECT_FALSE(SignBuild(Program('a'), "1.0.0.2", key, otherCert, out, error));
    // 63 characters pass, so 63 is the longest version accepted; `error` is shown if it fails.
    EXPECT_TRUE(SignBuild(Program('a'), std::string(63, '1'), key, cert, out, error)) << error;
}

TEST(SignedBuild, SigningToolSignsAndChecksLikeTheUpdate)
{
    knbt::test::TempDir folder;
    const std::string program = folder / "prog";
    const std::string running = folder / "running";
    knbt::test::WriteFile(program, Program('a'));
    // An unusual mode, checked after signing to show the tool keeps the file's permissions.
    chmod(program.c_str(), 0751);
    knbt::test::WriteFile(running, SignWith(Program('r'), "1.0.0.1", TEST_KEY, TEST_CERT));
    const auto limit = Scaled(std::chrono::seconds(30));
    const std::string tool = KNBT_SIGN_TOOL;

    // Throughout, exit status 0 means success and 1 means refusal.
    ASSERT_EQ(
        RunCommand({tool, "sign", "--key", TEST_KEY, "--cert", TEST_CERT, "--version", "1.0.0.2", program}, limit), 0);
    struct stat st {};
    ASSERT_EQ(stat(program.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0751u);
    // Signing twice would hide the first block inside the signed bytes.
    EXPECT_EQ(
        RunCommand({tool, "sign", "--key", TEST_KEY, "--cert", TEST_CERT, "--version", "1.0.0.3", program}, limit), 1);
    EXPECT_EQ(RunCommand({tool, "verify", "--signer", TEST_CERT, program}, limit), 0);
    EXPECT_EQ(RunCommand({tool, "verify", "--signer", OTHER_CERT, program}, limit), 1);
    EXPECT_EQ(RunCommand({tool, "verify", "--like", running, program}, limit), 0);
    EXPECT_EQ(RunCommand({tool, "verify", "--like", program, running}, limit), 1);
    // Flips a program byte of the signed file; verify then refuses it even with no signer given.
    knbt::test::WriteFile(program, Flip(knbt::test::ReadFile(program), 10));
    EXPECT_EQ(RunCommand({tool, "verify", program}, limit), 1);
}

} // namespace
