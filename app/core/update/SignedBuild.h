// Signed builds of the program: the program's bytes followed by a signature block, so that a
// build fetched over plain HTTP is run only when its publisher's key signed it.
//
// Layout of a signed file (all integers little endian):
//   program bytes P
//   build record B (96 bytes): "KNBTBLD1", u64 length of P, the build's version text (at most
//                              63 characters, zero padded to 64), 16 zero bytes
//   signature S: DER-encoded CMS SignedData, detached, over exactly P followed by B; one signer,
//                SHA-256 or stronger, the signer's certificate included
//   trailer T (32 bytes): u64 length of P, u64 length of S, "KNBTSIGNEDBUILD1"
// Nothing may follow the trailer. The loader ignores everything after the ELF image's last
// segment, so a signed program still runs.
#ifndef KNBT_APP_CORE_UPDATE_SIGNEDBUILD_H
#define KNBT_APP_CORE_UPDATE_SIGNEDBUILD_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace morv::downloader {

constexpr std::size_t kBuildRecordSize = 96;
constexpr std::size_t kSignatureTrailerSize = 32;
constexpr std::size_t kMaxVersionLength = 63;
constexpr std::size_t kMaxSignatureSize = 64 * 1024;
constexpr std::uint64_t kMaxSignedFileSize = 1ull << 30;

enum class SignatureCheck {
    Valid,
    Unsigned,     // no trailer: a file that was never signed
    Malformed,    // a trailer, but lengths, record or signature block do not parse
    BadSignature, // the signature does not match the bytes, or uses a weak digest
    OtherSigner,  // valid, but not made with the expected certificate
    NotNewer,     // valid, same signer, but its version is not newer than the running one
    Unreadable,   // the file could not be read
};

const char* SignatureCheckText(SignatureCheck check);

// Who signed a build and which version it calls itself. `signerCertificate` is the DER form of
// the signer's X.509 certificate.
struct BuildSignature {
    std::string version;
    std::string signerCertificate;
};

// Checks that `file` (a whole signed file) is signed consistently by the certificate it carries
// and returns that certificate and the signed version. This names the signer; it proves nothing
// about who that is, so it is used only for the running program's own file.
SignatureCheck ReadBuildSignature(const std::string& file, BuildSignature& out);

// Checks a downloaded build against the running program's signature: the signature must be
// valid over the exact bytes and made with exactly the running program's certificate (the one
// the running file names, not any certificate the new file carries), and the new build's signed
// version must be newer than the running one, so that no older signed build can be brought back.
// `out` gets the new build's signature.
SignatureCheck CheckNewBuild(const std::string& file, const BuildSignature& running, BuildSignature& out);

// The signature check of CheckNewBuild without the version rule.
SignatureCheck CheckSigner(const std::string& file, const std::string& signerCertificate, BuildSignature& out);

// Signs `program` (bytes of a file that carries no signature yet) as build `version` with the
// PEM key and certificate; returns the signed file, or false with `error` set.
bool SignBuild(const std::string& program, const std::string& version, const std::string& keyPem,
               const std::string& certificatePem, std::string& signedFile, std::string& error);

// Reads a whole file, at most kMaxSignedFileSize bytes; false on any error.
bool ReadWholeFile(int fd, std::string& out);
bool ReadWholeFile(const std::string& path, std::string& out);

// Text form of a DER certificate's subject, for logs and the signing tool.
std::string CertificateSubject(const std::string& derCertificate);

} // namespace morv::downloader

#endif
