/*
 * Links certificates by comparing the raw bytes of one's issuer Name with another's subject Name;
 * no signature is checked. find_chain_leaf picks the starting index, and order_chain walks from
 * there towards the root. Both get the names through name_at, whose views borrow the certificate's
 * buffer.
 */
#include "cms/chain.h"

#include <algorithm>

namespace vpc::cms {
namespace {

// The index counts the fields of the TBSCertificate as if the version were absent: serial 0,
// signature algorithm 1, issuer 2, validity 3, subject 4. An explicit [0] version (0xA0) comes
// first and shifts them by one, so the issuer is then child 3.
std::optional<ByteView> name_at(ByteView cert, size_t index) {
  auto c = ber::read_tlv(cert, 0);
  if (!c || c->first != 0x30) return std::nullopt;
  auto tbs = ber::read_tlv(c->content, 0);
  if (!tbs || tbs->first != 0x30) return std::nullopt;
  auto kids = ber::child_tlvs(*tbs);
  if (!kids || kids->empty()) return std::nullopt;
  if ((*kids)[0].first == 0xA0) ++index;
  if (index >= kids->size()) return std::nullopt;
  return ber::element_bytes((*kids)[index]);
}

// Two unreadable names don't match, so broken certificates are never linked to each other.
bool same(const std::optional<ByteView>& a, const std::optional<ByteView>& b) {
  return a && b && std::equal(a->begin(), a->end(), b->begin(), b->end());
}

}  // namespace

std::optional<ByteView> certificate_issuer_name(ByteView certificate) { return name_at(certificate, 2); }
std::optional<ByteView> certificate_subject_name(ByteView certificate) { return name_at(certificate, 4); }

std::optional<size_t> find_chain_leaf(const std::vector<Bytes>& certs) {
  // A lone certificate is the leaf even if its names can't be read.
  if (certs.size() == 1) return 0;
  for (size_t i = 0; i < certs.size(); ++i) {
    auto subject = certificate_subject_name(certs[i]);
    if (!subject) continue;
    bool issued_other = false;
    for (size_t j = 0; j < certs.size() && !issued_other; ++j)
      if (j != i && same(certificate_issuer_name(certs[j]), subject)) issued_other = true;
    if (!issued_other) return i;
  }
  return std::nullopt;
}

std::vector<Bytes> order_chain(std::vector<Bytes> certs, size_t leaf_index) {
  if (certs.empty()) return certs;
  leaf_index = std::min(leaf_index, certs.size() - 1);
  std::vector<Bytes> out;
  out.push_back(std::move(certs[leaf_index]));
  certs.erase(certs.begin() + static_cast<std::ptrdiff_t>(leaf_index));
  // Each step removes one certificate, so the walk ends within the list size.
  while (!certs.empty()) {
    auto issuer = certificate_issuer_name(out.back());
    if (!issuer) break;
    auto it = std::find_if(certs.begin(), certs.end(),
                           [&](const Bytes& c) { return same(certificate_subject_name(c), issuer); });
    if (it == certs.end()) break;
    out.push_back(std::move(*it));
    certs.erase(it);
    // A self-issued certificate ends the chain; its issuer is its own name.
    if (same(certificate_subject_name(out.back()), certificate_issuer_name(out.back()))) break;
  }
  // Certificates outside the walk follow in their remaining order, so none is lost: root, leaf,
  // other with leaf index 1 gives leaf, root, other.
  for (auto& c : certs) out.push_back(std::move(c));
  return out;
}

}  // namespace vpc::cms
