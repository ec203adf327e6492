#include "am824_decoder.h"

namespace quillon {

int am824_decoder_init(Am824Decoder*, uint32_t) { return -1; }
int am824_decoder_push(Am824Decoder*, const uint8_t*, size_t, uint16_t, uint32_t, uint32_t, float*,
                       size_t, uint32_t* out_frames) {
  if (out_frames != nullptr) *out_frames = 0;
  return -1;
}
int am824_decoder_next_block(Am824Decoder*, float*, size_t, uint32_t* out_frames) {
  if (out_frames != nullptr) *out_frames = 0;
  return -1;
}
void am824_decoder_reset(Am824Decoder*) {}
void am824_ignore_run(void*, const uint8_t*, uint32_t, bool) {}
void am824_decoder_take_packet(void*, BufferLease*, uint64_t) {}
void am824_slot_free(void* owner, uint64_t) {
  if (owner != nullptr) static_cast<Am824PacketSlot*>(owner)->in_use = false;
}
void am824_rx_init(Am824RxEngine*, uint32_t) {}
int am824_rx_process(Am824RxEngine*, BufferLease* lease, const uint8_t*, uint32_t, Am824RunFn,
                     void*) {
  if (lease != nullptr) lease_release(*lease);
  return 0;
}
int am824_rx_process_with_info(Am824RxEngine*, BufferLease* lease, const uint8_t*, uint32_t,
                               const Am824StreamInfo*, Am824RunInfoFn, void*) {
  if (lease != nullptr) lease_release(*lease);
  return 0;
}
void am824_rx_reset(Am824RxEngine*) {}
void am824_rx_deliver(Am824RxEngine*, bool) {}
uint8_t am824_cs_crcc(const uint8_t*, size_t) { return 0; }

}  // namespace quillon
