/*
 * Wraps a PulseAudio main loop, context and one record stream so that a caller can capture from a
 * sink's monitor or from a source with plain blocking calls. Each request resets m_bOpDone and
 * m_bOpOk, starts an asynchronous operation whose callback sets those flags and the reply fields,
 * and then WaitFor turns the loop in kPollStepMs steps until the flag is set, the deadline passes
 * or KeepGoing() refuses. Because of those shared flags, only one request can be in flight at a
 * time. The order of use is Connect, then the device queries, CreateRecord, WaitReady and Start,
 * then repeated ReadableBytes, Peek and Drop, and finally Close.
 */
#include "QvPulseLoopback.h"

#include <chrono>
#include <cstring>

#include <pulse/pulseaudio.h>

namespace {

// A null context counts as gone, as do the two terminal states, so a wait ends instead of polling
// a dead connection.
bool ContextGone(pa_context* c) {
    if (!c) return true;
    pa_context_state_t s = pa_context_get_state(c);
    return s == PA_CONTEXT_FAILED || s == PA_CONTEXT_TERMINATED;
}

}  // namespace

CQvPulseLoopback::CQvPulseLoopback()
    : m_pLoop(nullptr), m_pContext(nullptr), m_pStream(nullptr), m_pKeepGoing(nullptr), m_bOpDone(false),
      m_bOpOk(false) {}

// The destructor closes the stream, context and loop like an explicit Close.
CQvPulseLoopback::~CQvPulseLoopback() { Close(); }

bool QvPulseSampleSpecValid(const QvPulseSampleSpec& spec) {
    // The range is checked before the casts, because a channel count of 300 would otherwise wrap
    // to 44 as a uint8_t and pass.
    if (spec.format < 0 || spec.format >= PA_SAMPLE_MAX || spec.channels > PA_CHANNELS_MAX) return false;
    pa_sample_spec ss;
    ss.format = static_cast<pa_sample_format_t>(spec.format);
    ss.rate = spec.rate;
    ss.channels = static_cast<uint8_t>(spec.channels);
    return pa_sample_spec_valid(&ss) != 0;
}

// This is the native-endian signed 16-bit format, the only one CreateRecord records in.
int QvPulseFormatS16() { return PA_SAMPLE_S16NE; }

bool CQvPulseLoopback::Iterate(unsigned timeoutMs) {
    if (!m_pLoop) return false;
    // pa_mainloop_prepare takes microseconds, so a 50 ms step becomes 50000.
    if (pa_mainloop_prepare(m_pLoop, (int)(timeoutMs * 1000)) < 0) return false;
    if (pa_mainloop_poll(m_pLoop) < 0) return false;
    if (pa_mainloop_dispatch(m_pLoop) < 0) return false;
    // Turning the loop succeeds even after the context or stream has failed, so those states are
    // checked here to end a wait early.
    if (ContextGone(m_pContext)) return false;
    if (m_pStream) {
        pa_stream_state_t s = pa_stream_get_state(m_pStream);
        if (s == PA_STREAM_FAILED || s == PA_STREAM_TERMINATED) return false;
    }
    return true;
}

bool CQvPulseLoopback::WaitFor(unsigned timeoutMs, bool (*done)(CQvPulseLoopback*)) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!done(this)) {
        if (!KeepGoing() || std::chrono::steady_clock::now() >= deadline) return false;
        // The dispatch that failed may still have met the condition (a context reaching FAILED
        // ends Connect's wait), so it is tested once more.
        if (!Iterate(kPollStepMs)) return done(this);
    }
    return true;
}

bool CQvPulseLoopback::AwaitOp(pa_operation* op, unsigned timeoutMs) {
    if (!op) return false;
    const bool done = WaitFor(timeoutMs, [](CQvPulseLoopback* self) { return self->m_bOpDone; });
    // Cancelling stops a late callback from writing into this object, or into DefaultDevice's Ask,
    // which lives on the stack.
    if (!done) pa_operation_cancel(op);
    pa_operation_unref(op);
    return done && m_bOpOk;
}

int CQvPulseLoopback::Connect(unsigned timeoutMs) {
    // Any earlier stream, context and loop are released first, so Connect may be called again to
    // reconnect.
    Close();
    m_pLoop = pa_mainloop_new();
    if (!m_pLoop) return -1;
    m_pContext = pa_context_new(pa_mainloop_get_api(m_pLoop), "Cast sender loopback");
    if (!m_pContext) return -1;
    // No server is spawned, and the null server name selects the default one; when no errno is
    // set, -1 is returned.
    if (pa_context_connect(m_pContext, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
        return pa_context_errno(m_pContext) ? pa_context_errno(m_pContext) : -1;
    bool ok = WaitFor(timeoutMs, [](CQvPulseLoopback* self) {
        pa_context_state_t s = pa_context_get_state(self->m_pContext);
        return s == PA_CONTEXT_READY || s == PA_CONTEXT_FAILED || s == PA_CONTEXT_TERMINATED;
    });
    // The wait also ends on FAILED or TERMINATED, so only READY counts as success; otherwise the
    // context errno, or -1, is returned.
    if (ok && pa_context_get_state(m_pContext) == PA_CONTEXT_READY) return 0;
    int err = pa_context_errno(m_pContext);
    return err ? err : -1;
}

std::string CQvPulseLoopback::DefaultDevice(bool render, unsigned timeoutMs) {
    if (!m_pContext) return std::string();
    m_bOpDone = false;
    m_bOpOk = false;
    m_strReply.clear();
    struct Ask {
        CQvPulseLoopback* self;
        bool render;
    } ask{this, render};
    pa_operation* op = pa_context_get_server_info(
        m_pContext,
        [](pa_context*, const pa_server_info* info, void* user) {
            Ask* a = static_cast<Ask*>(user);
            // A missing or empty default name leaves m_bOpOk false, so the caller gets "".
            const char* name = info ? (a->render ? info->default_sink_name : info->default_source_name) : nullptr;
            if (name) a->self->m_strReply = name;
            a->self->m_bOpOk = name && *name;
            a->self->m_bOpDone = true;
        },
        &ask);
    return AwaitOp(op, timeoutMs) ? m_strReply : std::string();
}

namespace {
// The source to record from: a sink's monitor, or the source itself.
const char* RecordSourceOf(const pa_sink_info* info) { return info->monitor_source_name; }
const char* RecordSourceOf(const pa_source_info* info) { return info->name; }
}  // namespace

template <typename Info>
void CQvPulseLoopback::OnDeviceListEntry(pa_context*, const Info* info, int eol, void* user) {
    auto* self = static_cast<CQvPulseLoopback*>(user);
    if (eol) {
        // eol < 0: the server refused the listing.
        self->m_bOpOk = eol > 0;
        self->m_bOpDone = true;
        return;
    }
    // Devices whose active port reports unavailable, such as an unplugged output, are left out;
    // ports of unknown availability are kept.
    if (!info || !info->name) return;
    if (info->active_port && info->active_port->available == PA_PORT_AVAILABLE_NO) return;
    self->m_devices.push_back(QvPulseDevice{info->name, info->description ? info->description : ""});
}

bool CQvPulseLoopback::ListDevices(bool render, std::vector<QvPulseDevice>& devices, unsigned timeoutMs) {
    devices.clear();
    if (!m_pContext) return false;
    m_bOpDone = false;
    m_bOpOk = false;
    m_devices.clear();
    pa_operation* op =
        render ? pa_context_get_sink_info_list(m_pContext, &CQvPulseLoopback::OnDeviceListEntry<pa_sink_info>, this)
               : pa_context_get_source_info_list(m_pContext, &CQvPulseLoopback::OnDeviceListEntry<pa_source_info>,
                                                 this);
    const bool ok = AwaitOp(op, timeoutMs);
    // Only a complete listing reaches the caller; after a refusal or timeout, devices stays empty
    // and the partial list is dropped.
    if (ok) devices.swap(m_devices);
    m_devices.clear();
    return ok;
}

template <typename Info>
void CQvPulseLoopback::OnDeviceInfo(pa_context*, const Info* info, int eol, void* user) {
    auto* self = static_cast<CQvPulseLoopback*>(user);
    if (eol) {
        // Success is set only by an entry, so an unknown name ends with m_bOpOk false and
        // DeviceInfo fails.
        self->m_bOpDone = true;
        return;
    }
    if (!info || !RecordSourceOf(info)) return;
    // For a sink this is its monitor source, and the sink's own sample spec is reported with it.
    self->m_strSource = RecordSourceOf(info);
    self->m_spec.format = info->sample_spec.format;
    self->m_spec.rate = info->sample_spec.rate;
    self->m_spec.channels = info->sample_spec.channels;
    self->m_bOpOk = true;
}

bool CQvPulseLoopback::DeviceInfo(const std::string& name, bool render, std::string& source,
                                  QvPulseSampleSpec& spec, unsigned timeoutMs) {
    if (!m_pContext) return false;
    m_bOpDone = false;
    m_bOpOk = false;
    m_strSource.clear();
    // The fields are reset so that a failed lookup cannot return a previous device's values.
    m_spec = QvPulseSampleSpec();
    pa_operation* op;
    if (render)
        op = pa_context_get_sink_info_by_name(m_pContext, name.c_str(), &CQvPulseLoopback::OnDeviceInfo<pa_sink_info>,
                                              this);
    else
        op = pa_context_get_source_info_by_name(m_pContext, name.c_str(),
                                                &CQvPulseLoopback::OnDeviceInfo<pa_source_info>, this);
    if (!AwaitOp(op, timeoutMs)) return false;
    source = m_strSource;
    spec = m_spec;
    return true;
}

bool CQvPulseLoopback::CreateRecord(const std::string& source, uint32_t rate, uint32_t channels,
                                    uint32_t fragmentUs) {
    if (!m_pContext || m_pStream) return false;
    pa_sample_spec ss;
    ss.format = PA_SAMPLE_S16NE;
    ss.rate = rate;
    ss.channels = (uint8_t)channels;
    // Counts of 0 or above PA_CHANNELS_MAX are refused here, because the uint8_t cast above would
    // turn 257 into 1.
    if (channels == 0 || channels > PA_CHANNELS_MAX || !pa_sample_spec_valid(&ss)) return false;
    m_pStream = pa_stream_new(m_pContext, "Loopback", &ss, nullptr);
    // If the connect below fails, m_pStream stays set and further CreateRecord calls return false
    // until Close or Connect releases it.
    if (!m_pStream) return false;
    pa_buffer_attr attr;
    // Filling with 0xff sets every field to (uint32_t)-1, the server's default, so only fragsize
    // is chosen; for example, 10000 us of 48 kHz stereo S16 gives 1920 bytes.
    memset(&attr, 0xff, sizeof(attr));
    attr.fragsize = (uint32_t)pa_usec_to_bytes(fragmentUs, &ss);
    // Starting corked means no data arrives until Start uncorks the stream.
    int flags = PA_STREAM_ADJUST_LATENCY | PA_STREAM_START_CORKED;
    if (pa_stream_connect_record(m_pStream, source.c_str(), &attr, (pa_stream_flags_t)flags) < 0) return false;
    return true;
}

bool CQvPulseLoopback::WaitReady(unsigned timeoutMs) {
    if (!m_pStream) return false;
    bool ok = WaitFor(timeoutMs, [](CQvPulseLoopback* self) {
        pa_stream_state_t s = pa_stream_get_state(self->m_pStream);
        return s == PA_STREAM_READY || s == PA_STREAM_FAILED || s == PA_STREAM_TERMINATED;
    });
    // Ending in FAILED or TERMINATED stops the wait but is not success.
    return ok && pa_stream_get_state(m_pStream) == PA_STREAM_READY;
}

bool CQvPulseLoopback::Start(unsigned timeoutMs) {
    if (!m_pStream) return false;
    m_bOpDone = false;
    m_bOpOk = false;
    // A cork value of 0 uncorks the stream; the callback reports whether the server agreed.
    pa_operation* op = pa_stream_cork(
        m_pStream, 0,
        [](pa_stream*, int success, void* user) {
            auto* self = static_cast<CQvPulseLoopback*>(user);
            self->m_bOpOk = success != 0;
            self->m_bOpDone = true;
        },
        this);
    return AwaitOp(op, timeoutMs);
}

bool CQvPulseLoopback::ReadableBytes(size_t& bytes) {
    bytes = 0;
    if (!m_pStream || pa_stream_get_state(m_pStream) != PA_STREAM_READY) return false;
    size_t n = pa_stream_readable_size(m_pStream);
    // pa_stream_readable_size returns (size_t)-1 on error.
    if (n == (size_t)-1) return false;
    bytes = n;
    return true;
}

bool CQvPulseLoopback::Peek(const void** data, size_t* bytes) {
    *data = nullptr;
    *bytes = 0;
    if (!m_pStream) return false;
    // A success may return no data, or a null pointer with a nonzero size for a hole; any nonzero
    // size must be released with Drop before the next Peek.
    return pa_stream_peek(m_pStream, data, bytes) == 0;
}

bool CQvPulseLoopback::Drop() { return m_pStream && pa_stream_drop(m_pStream) == 0; }

// Teardown goes stream, then context, then loop, because each one was created on the next.
void CQvPulseLoopback::Close() {
    if (m_pStream) {
        pa_stream_disconnect(m_pStream);
        pa_stream_unref(m_pStream);
        m_pStream = nullptr;
    }
    if (m_pContext) {
        pa_context_disconnect(m_pContext);
        pa_context_unref(m_pContext);
        m_pContext = nullptr;
    }
    if (m_pLoop) {
        pa_mainloop_free(m_pLoop);
        m_pLoop = nullptr;
    }
}

