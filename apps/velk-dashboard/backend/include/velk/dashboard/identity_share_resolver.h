// The dashboard's say on who may pull an identity document during sync: a
// peer that is a contact of the identity, in either direction, as the stored
// contact documents or the core's contact lists say. Only the identity's own
// document is shown that way: a contact of ours never gets the identity
// documents of our other contacts. Another device of one of our own
// identities gets the documents of that identity's contacts.
#pragma once

#include <memory>

#include "velk/dashboard/rendered_rows.h"
#include "velk/document/hooks.h"
#include "velk/sdk/signing.h"

namespace velk::dashboard {

// The stored contact documents whose `uid` is the identity `uid`, with byte
// strings as hex texts; empty on any database trouble.
std::vector<cbor::Value> read_contacts(const RenderedDb& rendered, const Bytes& uid);

class IdentityShareResolver final : public document::ShareResolver {
 public:
  IdentityShareResolver(std::shared_ptr<sdk::KernelLink> kernel, RenderedDb rendered)
      : kernel_(std::move(kernel)), rendered_(std::move(rendered)) {}

  // `owner` is the document's hash as the store asks, the identity's uid for
  // an identity document; it must be one of this device's own identities, or
  // a contact of `peer` when `peer` is.
  bool is_visible(const cbor::Value* share, std::span<const std::uint8_t> peer_uid, const document::Hash& owner,
                  const document::Document& document) override;

 private:
  std::shared_ptr<sdk::KernelLink> kernel_;
  RenderedDb rendered_;
};

}  // namespace velk::dashboard
