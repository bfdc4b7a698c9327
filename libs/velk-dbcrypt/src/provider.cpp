/*
 * Fills one process-wide table of cipher callbacks and accepts it only when a throwaway context
 * reports the sizes the page format is built on.
 */
#include "provider.h"

#include "page_format.h"

namespace velk::dbcrypt {
namespace {

cipher_provider g_table{};

}  // namespace

bool setup_provider(cipher_provider_setup_fn setup) {
  if (setup == nullptr || setup(&g_table) != kCipherOk) return false;
  if (g_table.activate != nullptr && g_table.activate(nullptr) != kCipherOk) return false;
  void* ctx = nullptr;
  if (g_table.ctx_init(&ctx) != kCipherOk) return false;
  // Kept in a variable so that the context is freed on a mismatch too.
  const bool fits = g_table.get_key_sz(ctx) == format::kKeySize &&
                    g_table.get_iv_sz(ctx) == format::kIvSize &&
                    g_table.get_block_sz(ctx) == format::kBlockSize &&
                    g_table.get_hmac_sz(ctx, kCipherHmacSha512) == format::kHmacSize;
  g_table.ctx_free(&ctx);
  return fits;
}

const cipher_provider& provider() { return g_table; }

}  // namespace velk::dbcrypt
