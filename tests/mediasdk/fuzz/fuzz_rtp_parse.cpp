// Arbitrary datagrams into the RTP header parser and the channel-style copy into a pool buffer.
#include <cstddef>
#include <cstdint>

#include "CoreTestUtil.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static PacketBufMan* pool = PacketBufMan_CreateNew(200);
    static CQvRtp video(RTP_PT_VIDEO);
    static CQvRtp feedback(RTP_PT_FEEDBACK);
    if (size > 4096) return 0;
    RtpPara p;
    CQvRtp::ParseHeader(&p, data, nullptr, int(size));
    CQvRtp::RecvPacket(&feedback, data, int(size), &p);
    if (PacketBuffer* b = ReceiveDatagram(pool, &video, data, int(size))) {
        // Touch what the parser vouched for: header in the headroom, payload in the data area.
        volatile uint8_t sink = 0;
        for (int i = 0; i < b->nRtpHeadLen; ++i) sink = static_cast<uint8_t>(sink ^ b->RtpHeader()[i]);
        for (int i = 0; i < b->nDataLen; ++i) sink = static_cast<uint8_t>(sink ^ b->Data()[i]);
        (void)sink;
        PacketBuffer_Release(b);
    }
    return 0;
}
