// One record stream from the sound server, driven by a main loop that the owning thread
// iterates itself. No call blocks for longer than the tick it is given: waits for the
// server poll a keep-going flag, so an owner that is asked to stop is never held up.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct pa_mainloop;
struct pa_context;
struct pa_stream;
struct pa_operation;

// A sample format as the server describes it: format code (pa_sample_format_t), rate, channels.
struct QvPulseSampleSpec {
    int format = -1;
    uint32_t rate = 0;
    uint32_t channels = 0;
};

// A sink or source of the server: its name (what a stream is connected to) and the text
// that shows it to a person.
struct QvPulseDevice {
    std::string id;
    std::string description;
};

// Whether the server could record in this sample format (a known format code, a rate and
// a channel count it accepts).
bool QvPulseSampleSpecValid(const QvPulseSampleSpec& spec);
// The format code of signed 16-bit samples in this machine's byte order.
int QvPulseFormatS16();

class CQvPulseLoopback {
public:
    // Longest wait step: every wait re-checks the keep-going flag at least this often.
    static constexpr unsigned kPollStepMs = 5;

    CQvPulseLoopback();
    ~CQvPulseLoopback();
    CQvPulseLoopback(const CQvPulseLoopback&) = delete;
    CQvPulseLoopback& operator=(const CQvPulseLoopback&) = delete;

    // Polled during every wait; a null flag never aborts.
    void SetKeepGoing(const std::atomic<uint8_t>* flag) { m_pKeepGoing = flag; }

    // Connects to the server named by the environment (no autospawn). 0 on success, else
    // the server's error code (or -1 when the wait was aborted or timed out).
    int Connect(unsigned timeoutMs);
    // The default sink's name (`render`) or the default source's; empty on failure.
    std::string DefaultDevice(bool render, unsigned timeoutMs);
    // Replaces `devices` by the server's sinks (`render`) or sources (the sinks' monitors
    // included), in the server's order; a device whose active port is unplugged is left out.
    // False (and an empty list) when the server did not answer.
    bool ListDevices(bool render, std::vector<QvPulseDevice>& devices, unsigned timeoutMs);
    // For a sink: its monitor source and sample format; for a source: the source itself.
    bool DeviceInfo(const std::string& name, bool render, std::string& source, QvPulseSampleSpec& spec,
                    unsigned timeoutMs);
    // Creates a corked record stream of interleaved signed 16-bit samples (native order)
    // at the given rate and channel count, with fragments of about fragmentUs.
    bool CreateRecord(const std::string& source, uint32_t rate, uint32_t channels, uint32_t fragmentUs);
    // Waits until the record stream is ready.
    bool WaitReady(unsigned timeoutMs);
    // Uncorks the stream and waits for the server's answer.
    bool Start(unsigned timeoutMs);

    // One tick: waits up to timeoutMs for activity and dispatches it. False when the
    // loop failed or the connection or stream is gone.
    bool Iterate(unsigned timeoutMs);
    // Bytes ready to read; false when the stream is not usable.
    bool ReadableBytes(size_t& bytes);
    // The next fragment (data null for a hole of `bytes` bytes). False on failure.
    bool Peek(const void** data, size_t* bytes);
    bool Drop();

    void Close();

private:
    template <typename Info>
    static void OnDeviceListEntry(pa_context*, const Info* info, int eol, void* user);
    template <typename Info>
    static void OnDeviceInfo(pa_context*, const Info* info, int eol, void* user);
    bool WaitFor(unsigned timeoutMs, bool (*done)(CQvPulseLoopback*));
    // Waits for an operation started with m_bOpDone and m_bOpOk cleared, then lets it go;
    // true when it completed in time and succeeded. A null operation is a failure.
    bool AwaitOp(pa_operation* op, unsigned timeoutMs);
    bool KeepGoing() const { return !m_pKeepGoing || m_pKeepGoing->load() != 0; }

    pa_mainloop* m_pLoop;
    pa_context* m_pContext;
    pa_stream* m_pStream;
    const std::atomic<uint8_t>* m_pKeepGoing;
    bool m_bOpDone;
    bool m_bOpOk;
    std::string m_strReply;
    std::string m_strSource;
    QvPulseSampleSpec m_spec;
    std::vector<QvPulseDevice> m_devices;
};
