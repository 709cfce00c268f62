/*
 * Creates and checks signed program files. The layout is the program bytes, then a fixed-size
 * build record (magic, program length, zero-padded version text), then a DER CMS SignedData
 * signature over program and record, then a trailer holding the program length, the signature
 * length and a closing magic. SignBuild appends these three parts; ParseLayout checks every length
 * and the record's single accepted form, and ParseSignature checks the CMS shape. VerifySignedFile
 * then runs CMS_verify either with the certificate the file carries (ReadBuildSignature) or with a
 * pinned one (CheckSigner, and CheckNewBuild, which also demands a newer version). ReadWholeFile
 * reads a regular file of bounded size and fails if its size changed during the read.
 */
#include "app/core/update/SignedBuild.h"

#include "app/core/ServerConfig.h"

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace morv::downloader {
namespace {

// The arrays hold exactly their letters with no terminating zero, so sizeof gives the magic
// lengths, 8 and 16.
constexpr char kRecordMagic[8] = {'K', 'N', 'B', 'T', 'B', 'L', 'D', '1'};
constexpr char kTrailerMagic[16] = {'K', 'N', 'B', 'T', 'S', 'I', 'G', 'N', 'E', 'D', 'B', 'U', 'I', 'L', 'D', '1'};
// The version occupies bytes 16 to 79 of the record; at most 63 characters fit, because a zero
// must follow.
constexpr std::size_t kVersionField = 64;
constexpr std::size_t kVersionOffset = 16;
constexpr std::size_t kPaddingOffset = kVersionOffset + kVersionField;

struct BioFree {
    void operator()(BIO* b) const { BIO_free(b); }
};
struct CmsFree {
    void operator()(CMS_ContentInfo* c) const { CMS_ContentInfo_free(c); }
};
struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
struct KeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
// Frees only the stack and not its certificates, for stacks whose certificates are owned elsewhere
// (the pinned one, or those CMS_get0_signers returns). X509StackPopFree also frees each
// certificate.
struct X509StackFree {
    void operator()(STACK_OF(X509) * s) const { sk_X509_free(s); }
};
struct X509StackPopFree {
    void operator()(STACK_OF(X509) * s) const { sk_X509_pop_free(s, X509_free); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
using CmsPtr = std::unique_ptr<CMS_ContentInfo, CmsFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;

void PutU64(std::string& out, std::uint64_t v)
{
    // Little-endian: 0x0102 is written as 02 01 00 00 00 00 00 00.
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

std::uint64_t GetU64(const std::string& in, std::size_t at)
{
    std::uint64_t v = 0;
    // Reads from the highest byte down so the shifts rebuild PutU64's order. The caller must make
    // sure that at+8 does not pass the end.
    for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(in[at + i]);
    return v;
}

bool IsVersionText(const std::string& v)
{
    // Only the characters are checked, not where the dots lie, so "." and "1..2" also pass.
    if (v.empty() || v.size() > kMaxVersionLength) return false;
    for (char c : v) {
        if ((c < '0' || c > '9') && c != '.') return false;
    }
    return true;
}

std::string BuildRecord(std::uint64_t programLength, const std::string& version)
{
    // The version's length is assumed to be checked already; resize fills with zeros, which gives
    // the single terminating zero and the zero padding that ParseLayout requires.
    std::string record(kRecordMagic, sizeof kRecordMagic);
    PutU64(record, programLength);
    record += version;
    record.resize(kBuildRecordSize, '\0');
    return record;
}

// Where the parts of a signed file lie, after every length and the build record are checked.
struct Layout {
    // Also the offset of the build record, because the record follows the program directly.
    std::size_t programLength = 0;
    std::size_t signatureLength = 0;
    std::string version;
};

SignatureCheck ParseLayout(const std::string& file, Layout& layout)
{
    const std::size_t size = file.size();
    // A missing trailer means Unsigned rather than Malformed, which is the one result SignBuild
    // accepts.
    if (size < kSignatureTrailerSize ||
        file.compare(size - sizeof kTrailerMagic, sizeof kTrailerMagic, kTrailerMagic, sizeof kTrailerMagic) != 0) {
        return SignatureCheck::Unsigned;
    }
    const std::uint64_t programLength = GetU64(file, size - kSignatureTrailerSize);
    const std::uint64_t signatureLength = GetU64(file, size - kSignatureTrailerSize + 8);
    const std::uint64_t fixed = kBuildRecordSize + kSignatureTrailerSize;
    // `size < fixed` is tested first so that `size - fixed` cannot wrap, and the signature bound
    // guards the next subtraction. The program length must equal size minus record, trailer and
    // signature exactly, so no byte lies outside the four parts.
    if (size < fixed || signatureLength == 0 || signatureLength > kMaxSignatureSize || signatureLength > size - fixed ||
        programLength != size - fixed - signatureLength) {
        return SignatureCheck::Malformed;
    }
    const std::size_t record = static_cast<std::size_t>(programLength);
    // The record must start with its magic and repeat the trailer's program length.
    if (file.compare(record, sizeof kRecordMagic, kRecordMagic, sizeof kRecordMagic) != 0 ||
        GetU64(file, record + 8) != programLength) {
        return SignatureCheck::Malformed;
    }
    // The version field is text, one zero and zero padding; the last 16 bytes are zero. One
    // canonical form, so that no two different records carry the same meaning.
    const char* field = file.data() + record + kVersionOffset;
    // strnlen is bounded by the field, so a field with no zero gives 64 and is refused without
    // reading past it.
    const std::size_t length = strnlen(field, kVersionField);
    std::string version(field, length);
    if (length == kVersionField || !IsVersionText(version)) return SignatureCheck::Malformed;
    // Every byte from the version's terminating zero to the end of the record must be zero.
    for (std::size_t i = record + kVersionOffset + length; i < record + kBuildRecordSize; ++i) {
        if (file[i] != '\0') return SignatureCheck::Malformed;
    }
    layout.programLength = record;
    layout.signatureLength = static_cast<std::size_t>(signatureLength);
    layout.version = std::move(version);
    return SignatureCheck::Valid;
}

// The CMS structure of a parsed file, with the shape we sign: SignedData over detached data,
// exactly one signer, a digest of SHA-256 or stronger.
SignatureCheck ParseSignature(const std::string& file, const Layout& layout, CmsPtr& cms, CMS_SignerInfo*& signer)
{
    const auto* begin = reinterpret_cast<const unsigned char*>(file.data()) + layout.programLength + kBuildRecordSize;
    const unsigned char* cursor = begin;
    // The parse must consume exactly signatureLength bytes, so nothing is hidden after the DER.
    // The structure must be SignedData, detached, over plain data.
    cms.reset(d2i_CMS_ContentInfo(nullptr, &cursor, static_cast<long>(layout.signatureLength)));
    if (!cms || cursor != begin + layout.signatureLength || OBJ_obj2nid(CMS_get0_type(cms.get())) != NID_pkcs7_signed ||
        CMS_is_detached(cms.get()) != 1 || OBJ_obj2nid(CMS_get0_eContentType(cms.get())) != NID_pkcs7_data) {
        return SignatureCheck::Malformed;
    }
    STACK_OF(CMS_SignerInfo)* infos = CMS_get0_SignerInfos(cms.get());
    // Exactly one signer, so the signer compared below is the only one.
    if (infos == nullptr || sk_CMS_SignerInfo_num(infos) != 1) return SignatureCheck::Malformed;
    signer = sk_CMS_SignerInfo_value(infos, 0);
    X509_ALGOR* digest = nullptr;
    CMS_SignerInfo_get0_algs(signer, nullptr, nullptr, &digest, nullptr);
    // A missing digest algorithm becomes NID_undef and is refused like a weak one.
    const int nid = digest ? OBJ_obj2nid(digest->algorithm) : NID_undef;
    if (nid != NID_sha256 && nid != NID_sha384 && nid != NID_sha512) {
        return SignatureCheck::BadSignature;
    }
    return SignatureCheck::Valid;
}

BioPtr SignedContent(const std::string& file, const Layout& layout)
{
    // A read-only view of the program and the record, the bytes that were signed; it uses `file`'s
    // buffer and is valid only while that buffer lives.
    return BioPtr(BIO_new_mem_buf(file.data(), static_cast<int>(layout.programLength + kBuildRecordSize)));
}

std::string CertificateDer(X509* cert)
{
    // Two passes: the first gives the length and the second writes. Any mismatch returns an empty
    // result, which callers treat as failure.
    const int length = i2d_X509(cert, nullptr);
    if (length <= 0) return {};
    std::string der(static_cast<std::size_t>(length), '\0');
    auto* cursor = reinterpret_cast<unsigned char*>(der.data());
    if (i2d_X509(cert, &cursor) != length) return {};
    return der;
}

X509Ptr CertificateFromDer(const std::string& der)
{
    const auto* cursor = reinterpret_cast<const unsigned char*>(der.data());
    X509Ptr cert(d2i_X509(nullptr, &cursor, static_cast<long>(der.size())));
    // DER followed by extra bytes is refused.
    if (cert && cursor != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) {
        cert.reset();
    }
    return cert;
}

} // namespace

const char* SignatureCheckText(SignatureCheck check)
{
    switch (check) {
    case SignatureCheck::Valid: return "valid signature";
    case SignatureCheck::Unsigned: return "not signed";
    case SignatureCheck::Malformed: return "malformed signature block";
    case SignatureCheck::BadSignature: return "signature does not match the file";
    case SignatureCheck::OtherSigner: return "signed by another signer";
    case SignatureCheck::NotNewer: return "signed version is not newer than the running one";
    case SignatureCheck::Unreadable: return "file cannot be read";
    }
    return "unknown";
}

namespace {

// Verifies a signed file. With `pinned`, only that certificate may have made the signature
// (certificates inside the file are ignored: CMS_NOINTERN, so a file cannot bring its own key);
// without it, the certificate the file carries is used. The certificate is pinned, not chained
// to an authority, so its dates and chain are not checked.
SignatureCheck VerifySignedFile(const std::string& file, X509* pinned, BuildSignature& out)
{
    Layout layout;
    SignatureCheck check = ParseLayout(file, layout);
    if (check != SignatureCheck::Valid) return check;
    CmsPtr cms;
    CMS_SignerInfo* signer = nullptr;
    check = ParseSignature(file, layout, cms, signer);
    if (check != SignatureCheck::Valid) return check;

    // CMS_BINARY keeps the content bytes untranslated during the digest.
    unsigned flags = CMS_BINARY | CMS_NO_SIGNER_CERT_VERIFY;
    std::unique_ptr<STACK_OF(X509), X509StackFree> trusted;
    if (pinned != nullptr) {
        // Compares the signer's identifier with the pinned certificate before any cryptography
        // runs.
        if (CMS_SignerInfo_cert_cmp(signer, pinned) != 0) return SignatureCheck::OtherSigner;
        trusted.reset(sk_X509_new_null());
        // The stack refers to `pinned` without owning it, so it is freed with X509StackFree alone.
        if (!trusted || sk_X509_push(trusted.get(), pinned) != 1) return SignatureCheck::BadSignature;
        flags |= CMS_NOINTERN;
    }
    BioPtr content = SignedContent(file, layout);
    const int ok = CMS_verify(cms.get(), trusted.get(), nullptr, content.get(), nullptr, flags);
    // Signers are asked for only after a successful verify; the returned stack is freed, but its
    // certificates belong to `cms`.
    std::unique_ptr<STACK_OF(X509), X509StackFree> signers(ok == 1 ? CMS_get0_signers(cms.get()) : nullptr);
    // Clears the error queue so a failed verification leaves nothing for later OpenSSL calls to
    // report.
    ERR_clear_error();
    if (!signers || sk_X509_num(signers.get()) != 1) return SignatureCheck::BadSignature;
    X509* found = sk_X509_value(signers.get(), 0);
    // Checks the certificate that actually verified, beyond the identifier match above.
    if (pinned != nullptr && X509_cmp(found, pinned) != 0) return SignatureCheck::OtherSigner;
    // The signer's DER is kept so that the running build's signer can pin the next build.
    out.signerCertificate = CertificateDer(found);
    if (out.signerCertificate.empty()) return SignatureCheck::Malformed;
    out.version = layout.version;
    return SignatureCheck::Valid;
}

} // namespace

SignatureCheck ReadBuildSignature(const std::string& file, BuildSignature& out)
{
    // Without pinning, any certificate inside the file can verify it; this is used for the running
    // image, whose signer then pins the new build.
    return VerifySignedFile(file, nullptr, out);
}

SignatureCheck CheckSigner(const std::string& file, const std::string& signerCertificate, BuildSignature& out)
{
    // Bytes that do not parse as exactly one DER certificate count as OtherSigner.
    X509Ptr expected = CertificateFromDer(signerCertificate);
    if (!expected) return SignatureCheck::OtherSigner;
    return VerifySignedFile(file, expected.get(), out);
}

SignatureCheck CheckNewBuild(const std::string& file, const BuildSignature& running, BuildSignature& out)
{
    // The version test runs only after the signer and signature pass; an equal version gives
    // NotNewer.
    const SignatureCheck check = CheckSigner(file, running.signerCertificate, out);
    if (check != SignatureCheck::Valid) return check;
    // Signed versions are digits and dots only, so reading them as Latin-1 is exact.
    return CompareVersion(QString::fromLatin1(out.version.c_str()), QString::fromLatin1(running.version.c_str())) > 0
               ? SignatureCheck::Valid
               : SignatureCheck::NotNewer;
}

bool SignBuild(const std::string& program, const std::string& version, const std::string& keyPem,
               const std::string& certificatePem, std::string& signedFile, std::string& error)
{
    Layout existing;
    // Only Unsigned files are accepted, so a file with a valid or broken block is never signed
    // twice.
    if (ParseLayout(program, existing) != SignatureCheck::Unsigned) {
        error = "the file already carries a signature block";
        return false;
    }
    if (!IsVersionText(version)) {
        error = "the version must be 1 to 63 digits and dots";
        return false;
    }
    if (program.size() > kMaxSignedFileSize / 2) {
        error = "the file is too large";
        return false;
    }
    BioPtr keyBio(BIO_new_mem_buf(keyPem.data(), static_cast<int>(keyPem.size())));
    std::unique_ptr<EVP_PKEY, KeyFree> key(keyBio ? PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr)
                                                  : nullptr);
    BioPtr certBio(BIO_new_mem_buf(certificatePem.data(), static_cast<int>(certificatePem.size())));
    X509Ptr cert(certBio ? PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr) : nullptr);
    // Clears errors left by a failed PEM read before returning or going on.
    ERR_clear_error();
    if (!key || !cert) {
        error = !key ? "cannot read the private key" : "cannot read the certificate";
        return false;
    }
    if (X509_check_private_key(cert.get(), key.get()) != 1) {
        ERR_clear_error();
        error = "the key does not belong to the certificate";
        return false;
    }

    // Room for the whole signed file, so that appending the block copies nothing again.
    std::string content;
    content.reserve(program.size() + kBuildRecordSize + kMaxSignatureSize + kSignatureTrailerSize);
    content = program;
    content += BuildRecord(program.size(), version);
    BioPtr in(BIO_new_mem_buf(content.data(), static_cast<int>(content.size())));
    const unsigned flags = CMS_BINARY | CMS_DETACHED | CMS_NOSMIMECAP;
    // CMS_PARTIAL defers signing so the signer can be added with SHA-256 first; CMS_final then
    // signs the content. CMS_DETACHED leaves the content out, matching the detached check in
    // ParseSignature.
    CmsPtr cms(CMS_sign(nullptr, nullptr, nullptr, nullptr, flags | CMS_PARTIAL));
    const bool signedOk = cms && in && CMS_add1_signer(cms.get(), cert.get(), key.get(), EVP_sha256(), flags) &&
                          CMS_final(cms.get(), in.get(), nullptr, flags) == 1;
    const int length = signedOk ? i2d_CMS_ContentInfo(cms.get(), nullptr) : 0;
    // The same size limit that ParseLayout enforces, so every signed file can be read back.
    if (length <= 0 || static_cast<std::size_t>(length) > kMaxSignatureSize) {
        ERR_clear_error();
        error = "signing failed";
        return false;
    }
    std::string signature(static_cast<std::size_t>(length), '\0');
    auto* cursor = reinterpret_cast<unsigned char*>(signature.data());
    if (i2d_CMS_ContentInfo(cms.get(), &cursor) != length) {
        error = "signing failed";
        return false;
    }
    // Appended in the order ParseLayout reads it back: signature, program length, signature
    // length, trailer magic.
    signedFile = std::move(content);
    signedFile += signature;
    PutU64(signedFile, program.size());
    PutU64(signedFile, signature.size());
    signedFile.append(kTrailerMagic, sizeof kTrailerMagic);
    return true;
}

bool ReadWholeFile(int fd, std::string& out)
{
    struct stat st {};
    // Only a regular file within kMaxSignedFileSize is read.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0 ||
        static_cast<std::uint64_t>(st.st_size) > kMaxSignedFileSize) {
        return false;
    }
    out.assign(static_cast<std::size_t>(st.st_size), '\0');
    std::size_t done = 0;
    while (done < out.size()) {
        // pread uses explicit offsets, so the descriptor's position never moves. EINTR is retried,
        // and a read of 0 before the expected size (the file shrank) fails.
        const ssize_t n = pread(fd, out.data() + done, out.size() - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    // A file that grew while it was read is not what fstat described.
    char extra = 0;
    // One more read must return 0, meaning end of file.
    return pread(fd, &extra, 1, static_cast<off_t>(done)) == 0;
}

bool ReadWholeFile(const std::string& path, std::string& out)
{
    // Unlike the open in InstallNewBuild, this open follows symbolic links.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = ReadWholeFile(fd, out);
    close(fd);
    return ok;
}

std::string CertificateSubject(const std::string& derCertificate)
{
    X509Ptr cert = CertificateFromDer(derCertificate);
    if (!cert) return {};
    BioPtr out(BIO_new(BIO_s_mem()));
    // Prints the subject in RFC 2253 form; any failure gives an empty text.
    if (!out || X509_NAME_print_ex(out.get(), X509_get_subject_name(cert.get()), 0, XN_FLAG_RFC2253) < 0) {
        return {};
    }
    char* data = nullptr;
    const long length = BIO_get_mem_data(out.get(), &data);
    return length > 0 ? std::string(data, static_cast<std::size_t>(length)) : std::string();
}

} // namespace morv::downloader
