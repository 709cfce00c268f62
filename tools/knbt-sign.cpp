// knbt-sign: signs a built program so that the self-update accepts it, and checks signed files.
//
//   knbt-sign sign --key KEY.pem --cert CERT.pem --version VERSION INPUT [OUTPUT]
//   knbt-sign verify [--signer CERT.pem | --like PROGRAM] FILE
//
// sign appends the signature block to the program's bytes and writes OUTPUT (INPUT itself when
// no OUTPUT is given) by replacing it in one step, keeping the input's file mode. verify checks
// the block: against the given certificate, against the signer of an installed PROGRAM with
// the update's rules (same signer, newer version), or, with neither, only that the file is
// consistently signed by the certificate it carries (which names the signer but proves nothing).
#include "app/core/update/SignedBuild.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <openssl/pem.h>
#include <openssl/x509.h>

using namespace morv::downloader;

namespace {

int Usage()
{
    std::fprintf(stderr, "usage: knbt-sign sign --key KEY.pem --cert CERT.pem --version VERSION INPUT "
                         "[OUTPUT]\n"
                         "       knbt-sign verify [--signer CERT.pem | --like PROGRAM] FILE\n");
    return 2;
}

bool ReadText(const std::string& path, std::string& out)
{
    if (ReadWholeFile(path, out)) return true;
    std::fprintf(stderr, "knbt-sign: cannot read %s\n", path.c_str());
    return false;
}

// Writes next to the target and renames over it, so the target is never half written.
bool WriteReplacing(const std::string& path, const std::string& bytes, mode_t mode)
{
    std::string temp = path + ".XXXXXX";
    std::vector<char> name(temp.begin(), temp.end());
    name.push_back('\0');
    const int fd = mkstemp(name.data());
    if (fd < 0) {
        std::fprintf(stderr, "knbt-sign: cannot create a file next to %s: %s\n", path.c_str(), std::strerror(errno));
        return false;
    }
    std::size_t done = 0;
    bool ok = true;
    while (ok && done < bytes.size()) {
        const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        ok = n > 0;
        if (ok) done += static_cast<std::size_t>(n);
    }
    ok = ok && fchmod(fd, mode) == 0 && fsync(fd) == 0;
    ok = close(fd) == 0 && ok;
    if (ok && rename(name.data(), path.c_str()) == 0) return true;
    std::fprintf(stderr, "knbt-sign: cannot write %s: %s\n", path.c_str(), std::strerror(errno));
    unlink(name.data());
    return false;
}

int Sign(const std::vector<std::string>& args)
{
    std::string keyPath, certPath, version;
    std::vector<std::string> files;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if ((a == "--key" || a == "--cert" || a == "--version") && i + 1 < args.size()) {
            (a == "--key" ? keyPath : a == "--cert" ? certPath : version) = args[++i];
        } else if (!a.empty() && a[0] == '-') {
            return Usage();
        } else {
            files.push_back(a);
        }
    }
    if (keyPath.empty() || certPath.empty() || version.empty() || files.empty() || files.size() > 2) {
        return Usage();
    }
    const std::string& input = files[0];
    const std::string& output = files.size() == 2 ? files[1] : files[0];
    std::string key, cert, program, signedFile, error;
    if (!ReadText(keyPath, key) || !ReadText(certPath, cert) || !ReadText(input, program)) {
        return 1;
    }
    struct stat st {};
    if (stat(input.c_str(), &st) != 0) return 1;
    if (!SignBuild(program, version, key, cert, signedFile, error)) {
        std::fprintf(stderr, "knbt-sign: %s: %s\n", input.c_str(), error.c_str());
        return 1;
    }
    return WriteReplacing(output, signedFile, st.st_mode & 0777) ? 0 : 1;
}

bool CertificateFromPem(const std::string& pem, std::string& der)
{
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    X509* cert = bio ? PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(bio);
    if (cert == nullptr) return false;
    const int length = i2d_X509(cert, nullptr);
    der.assign(length > 0 ? static_cast<std::size_t>(length) : 0, '\0');
    auto* cursor = reinterpret_cast<unsigned char*>(der.data());
    const bool ok = length > 0 && i2d_X509(cert, &cursor) == length;
    X509_free(cert);
    return ok;
}

int Verify(const std::vector<std::string>& args)
{
    std::string signerPath, likePath, filePath;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if ((a == "--signer" || a == "--like") && i + 1 < args.size()) {
            (a == "--signer" ? signerPath : likePath) = args[++i];
        } else if (!a.empty() && a[0] != '-' && filePath.empty()) {
            filePath = a;
        } else {
            return Usage();
        }
    }
    if (filePath.empty() || (!signerPath.empty() && !likePath.empty())) return Usage();
    std::string file;
    if (!ReadText(filePath, file)) return 1;

    BuildSignature found;
    SignatureCheck check;
    if (!likePath.empty()) {
        std::string program;
        BuildSignature running;
        if (!ReadText(likePath, program)) return 1;
        const SignatureCheck own = ReadBuildSignature(program, running);
        if (own != SignatureCheck::Valid) {
            std::fprintf(stderr, "knbt-sign: %s: %s\n", likePath.c_str(), SignatureCheckText(own));
            return 1;
        }
        check = CheckNewBuild(file, running, found);
    } else if (!signerPath.empty()) {
        std::string pem, der;
        if (!ReadText(signerPath, pem)) return 1;
        if (!CertificateFromPem(pem, der)) {
            std::fprintf(stderr, "knbt-sign: cannot read the certificate %s\n", signerPath.c_str());
            return 1;
        }
        check = CheckSigner(file, der, found);
    } else {
        check = ReadBuildSignature(file, found);
    }
    if (check != SignatureCheck::Valid) {
        std::fprintf(stderr, "knbt-sign: %s: %s\n", filePath.c_str(), SignatureCheckText(check));
        return 1;
    }
    std::printf("%s: version %s, signed by %s%s\n", filePath.c_str(), found.version.c_str(),
                CertificateSubject(found.signerCertificate).c_str(),
                signerPath.empty() && likePath.empty() ? " (signer not checked)" : "");
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) return Usage();
    const std::string command = argv[1];
    const std::vector<std::string> args(argv + 2, argv + argc);
    if (command == "sign") return Sign(args);
    if (command == "verify") return Verify(args);
    return Usage();
}
