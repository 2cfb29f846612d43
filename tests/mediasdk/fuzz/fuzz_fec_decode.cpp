// Arbitrary datagrams through a receive window and FEC decoder wired as a channel wires
// them. Input: records of [2-byte length][1-byte clock step][datagram].
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "CoreTestUtil.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static SimClock* clock = new SimClock(1000);
    static TestReceiver* rx = new TestReceiver(RTP_PT_VIDEO, 200, clock);  // the coder tables are costly to build
    // Fresh window and decoder state for every input.
    MDCloseQos(rx);
    FecDecode_Stop(rx);
    FecDecode_Start(rx);
    MDStartQos(rx, "fuzz");
    rx->nackAllowed = 1;
    rx->SetLocalNack(size & 1);
    rx->out.clear();
    rx->outSeq.clear();
    rx->outHeader.clear();
    rx->windowOut.clear();
    rx->requests.clear();
    size_t off = 0;
    while (off + 3 <= size) {
        size_t len = size_t(data[off] | (data[off + 1] << 8)) % 2100;
        clock->Advance(data[off + 2]);
        off += 3;
        if (len > size - off) len = size - off;
        Bytes d(data + off, data + off + len);
        off += len;
        rx->Receive(d);
    }
    clock->Advance(500);
    MDQosProcess(rx);
    MDCloseQos(rx);
    FecDecode_ReleaseGroup(rx);
    // Every buffer must be back in the pool once window and decoder let go.
    int freeCount = 0, peak = 0;
    PacketBufMan_GetStat(rx->Pool(), &freeCount, &peak);
    if (freeCount != 200) abort();
    return 0;
}
