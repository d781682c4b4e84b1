/*
 * Makes throwaway certificates and opens envelopes by running the openssl command-line tool, so
 * the library's output is judged by an independent implementation. make_recipient leaves a key and
 * certificate on disk, and openssl_decrypt later reads those files, so the temporary folder must
 * outlive the Recipient. What it deciphers is still compressed and goes through inflate().
 */
#include "recipient_keys.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <fstream>

namespace biotest {

void write_bytes(const std::filesystem::path& p, const std::vector<std::uint8_t>& b) {
  std::ofstream f(p, std::ios::binary);
  f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

Recipient make_recipient(const testsupport::TempDir& dir, const std::string& name, const std::string& kind) {
  Recipient r;
  r.key_pem = dir / (name + ".key");
  r.cert_pem = dir / (name + ".crt");
  const auto der = dir / (name + ".der");
  // -nodes leaves the key unencrypted, so the later decryption needs no passphrase. The serial is
  // ten bytes long, too wide for a 64-bit integer.
  std::vector<std::string> argv = {"openssl", "req", "-x509", "-nodes", "-days", "30", "-subj",
                                   "/CN=" + name + "/O=Biometric Authority", "-keyout", r.key_pem.string(),
                                   "-out", r.cert_pem.string(), "-set_serial", "0x0102030405060708090A"};
  if (kind == "ec") {
    argv.insert(argv.end(), {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256"});
  } else {
    argv.insert(argv.end(), {"-newkey", kind});
  }
  auto res = testsupport::runProcess(argv);
  EXPECT_EQ(res.exitCode, 0) << res.err;
  // The library is handed the certificate as DER, while the openssl decrypt command reads the PEM
  // copy.
  res = testsupport::runProcess({"openssl", "x509", "-in", r.cert_pem.string(), "-outform", "DER", "-out", der.string()});
  EXPECT_EQ(res.exitCode, 0) << res.err;
  const std::string bytes = testsupport::readFile(der);
  r.cert_der.assign(bytes.begin(), bytes.end());
  return r;
}

testsupport::ProcessResult openssl_decrypt(const testsupport::TempDir& dir, const Recipient& r,
                                           const std::vector<std::uint8_t>& der) {
  // Numbers the input files across calls (env1.der, env2.der), so a second envelope in the same
  // folder does not overwrite the first.
  static int counter = 0;
  const auto in = dir / ("env" + std::to_string(++counter) + ".der");
  write_bytes(in, der);
  return testsupport::runProcess({"openssl", "cms", "-decrypt", "-inform", "DER", "-in", in.string(), "-recip",
                                  r.cert_pem.string(), "-inkey", r.key_pem.string(), "-binary"});
}

std::vector<std::uint8_t> inflate(const std::vector<std::uint8_t>& z) {
  // The output size is not known beforehand, so 1 MiB is the ceiling. Larger or damaged input
  // makes uncompress fail and yields an empty vector, which callers cannot tell from an empty
  // payload.
  std::vector<std::uint8_t> out(1 << 20);
  uLongf len = out.size();
  if (uncompress(out.data(), &len, z.data(), static_cast<uLong>(z.size())) != Z_OK) return {};
  out.resize(len);
  return out;
}

}  // namespace biotest
