// The front end of the media transport towards one receiver: send queues, paced video
// sending, the three UDP sockets with their receive threads, and the network watch.
#pragma once

#include <atomic>
#include <cstdint>

#include "QvAVCommn.h"
#include "QvClock.h"
#include "QvCommon.h"
#include "QvEvent.h"
#include "QvNet.h"
#include "QvNoteLimit.h"
#include "QvOwner.h"
#include "QvQueue.h"
#include "QvThread.h"

constexpr int AV_MODE_SEND_RECV = 1;
constexpr int AV_MODE_RECV_ONLY = 2;
constexpr int AV_MODE_SEND_ONLY = 3;

constexpr int QV_VIDEO_CHUNK = 900;
constexpr int QV_VIDEO_SEND_QUEUE = 1000;
constexpr int QV_AUDIO_SEND_QUEUE = 200;
constexpr int QV_STREAM_PACK_SIZE = 2104;
constexpr int QV_MEDIA_HEADER_LEN = 36;
constexpr int QV_MEDIA_VERSION = 2;
constexpr int QV_VIDEO_RECV_QUEUE = 2000;
constexpr int QV_AUDIO_RECV_QUEUE = 500;
// A receiver that has sent reports and then nothing accepted from the port its video flow
// follows, for this long, is gone (whatever its audio flow does).
constexpr uint32_t QV_RECEIVER_SILENCE_MS = 15000;
// Datagrams from addresses other than the receiver's, and from ports of its address that a
// flow does not follow, are noted in the log at most this often.
constexpr uint32_t QV_FOREIGN_NOTE_MS = 1000;

// Element of the send (and receive) dual queues.
#pragma pack(push, 1)
struct VideoStreamPack {
    uint32_t msg;
    uint32_t len;
    uint32_t reserved;
    uint32_t sec;
    uint32_t usec;
    uint32_t count;
    uint32_t frameSeq;
    uint32_t index;
    uint8_t streamIndex;
    int64_t timestamp;
    int64_t timestamp2;
    uint8_t payload[2048];
};
#pragma pack(pop)
static_assert(sizeof(VideoStreamPack) <= QV_STREAM_PACK_SIZE, "pack larger than its element");

// The 36-byte header in front of every media payload (little-endian on the wire).
struct MediaPacketHeader {
    uint32_t payloadLen;
    uint32_t reserved0;
    uint32_t reserved1;
    uint32_t timestamp;
    uint32_t timestamp2;
    uint32_t frameSeq;
    uint16_t count;
    uint16_t index;
    uint8_t version;
    uint8_t streamIndex;
    uint8_t mediaType;  // 1 video, 0 audio
    uint8_t reserved2;
    uint32_t reserved3;
};
void QvWriteMediaHeader(uint8_t* out, const MediaPacketHeader& h);
bool QvReadMediaHeader(const uint8_t* in, int len, MediaPacketHeader* h);


// Network-watch level tables.
extern const int g_QvFrameDropInterval[8];
extern const int g_QvFecOffset[8];

class CAVProcess {
public:
    // Pacing, stream stamps, the network watch's period, the receiver-silence judgement, the
    // foreign-datagram note and the transport below read the clock (null: the machine's),
    // which outlives the object.
    explicit CAVProcess(IQvClock* clock = nullptr);
    virtual ~CAVProcess();
    virtual void OnVideoFrame(int stream, uint8_t* buf, int len, int64_t pts, int complete, int lostBefore) {}
    virtual void OnAudioFrame(int stream, uint8_t* buf, int len, int64_t pts) {}
    virtual int OnFrameSkip(int interval) { return 0; }
    virtual void OnRemoteIdrRequest() {}

    int Create(const char* remoteIp, int jitterDelay, const char* localIp, uint16_t port, int fecMethod,
               int fecRatio, int fecGroupSize);
    void Destroy();
    void SendVideoStreamData(const uint8_t* data, uint32_t len);
    void SendAudioStreamData(uint32_t len, const uint8_t* data);
    void SetVideoFrameRateForSmoother(uint32_t fps);
    // True when the send threads have handed every pack queued so far to the transport and
    // taken no other (or there are no send queues): what was given has left.
    bool SendQueuesIdle();
    int GetRtt();
    void GetStatistics(float* videoRemoteLoss, float* videoLocalLoss, float* audioRemoteLoss, float* audioLocalLoss);
    void EnableNetworkWatch(int on) { m_nWatchEnabled = on; }
    // The mode of the connections Create opens from now on (send-only, this sender's, unless
    // changed): a mode that receives also builds the receive half, one that only receives
    // builds no senders. Set and read under the lock Create takes.
    void SetConnectionMode(uint8_t mode);
    uint8_t GetConnectionMode() const;
    void EnableVideoNack(int on) { m_Avcom.SetVideoNack(on); }
    bool IsClosed() const { return m_bClosed.load() == 1; }

    // Network watch: one evaluation; `stat` null means statistics not available.
    void CheckNetworkState(int localBlock, uint32_t tick);
    void CheckNetworkStateWith(int localBlock, uint32_t tick, const NetworkWatchStat* stat);
    uint32_t GetWatchLevel() const { return m_nWatchLevel; }

    int GetLocalSendFailures() const { return m_nLocalSendFailures.load(); }
    uint32_t GetFrameInterval() const { return m_nFrameInterval.load(); }
    uint32_t GetRemoteAddr() const { return m_nRemoteAddr.load(); }
    uint16_t GetRemoteVideoPort() const { return m_nRemoteVideoPort.load(); }
    uint16_t GetRemoteVideoNackPort() const { return m_nRemoteVideoNackPort.load(); }
    uint16_t GetRemoteAudioPort() const { return m_nRemotePort.load(); }
    // Local ports the sockets were bound to (0 when closed); for tools and tests.
    uint16_t GetBoundPort(int flow) const;  // 0 audio, 1 video, 2 video feedback
    CQvAVCommn& Avcom() { return m_Avcom; }
    // One datagram received on a flow's socket (0 audio, 1 video, 2 video feedback) from
    // srcAddr (network order) and srcPort. Only one from the receiver's address given at
    // Create reaches the transport; any other is dropped unread (and noted in the log at
    // most once every QV_FOREIGN_NOTE_MS). Each flow follows one port of that address, from
    // Create on the one it was given (port, +2, +3); a flow given no port (base port 0) takes
    // the port of the first datagram its channel fully accepts. What the followed port sends
    // goes to the channel. Any other port (the one given at connect too, once the flow has
    // left it) takes a flow only by proving it receives what is sent on that very flow: a
    // report whose echo is the send time of a report the flow's own channel sent in the last
    // QV_REPORT_ECHO_WINDOW_MS (whatever the rate), read before the channel sees anything;
    // then the datagram goes to the channel, which must accept it fully. No flow's port is
    // taken from another's. The feedback flow carries the sender's reports only with NACK on;
    // with NACK off nothing can prove it and it stays with its port. A wrong echo costs
    // nothing but the datagram: it keeps no later report out. A port that proves nothing is
    // dropped unread, noted at most once a second per flow with a count, and so are wrong
    // echoes. Moves are logged at most once a second per flow, with both ports, why, and the
    // moves since the last such line; moves after the last such line are written with the port
    // the flow is on once a second has passed since it (looked at by the flow's receive thread
    // every 100 ms) or when the call ends. True when the channel accepted the datagram.
    bool OnDatagram(int flow, const uint8_t* data, int len, uint32_t srcAddr, uint16_t srcPort);
    // Datagrams dropped on this connection because they did not come from the receiver.
    uint32_t GetForeignDatagrams() const { return m_foreignNote.GetCount(); }
    // Datagrams from the receiver's address dropped because they came from another port than
    // the one their flow follows and proved nothing.
    uint32_t GetOtherPortDatagrams() const;
    // True once the receiver has sent a report (an accepted datagram on the audio or video
    // flow) on this connection and then no accepted datagram from the port its video flow
    // follows for QV_RECEIVER_SILENCE_MS of the object's clock, whatever its audio flow does
    // (the video would go into a dead port): the audio and feedback flows, datagrams the
    // channels refuse, and datagrams dropped unread do not count. A receiver that never
    // reports is never judged lost; false while closed.
    bool IsReceiverLost() const;

    static int UdpSocketInit(int* sock, const char* localIp, uint16_t port);
    static int UdpSocketSend(int sock, const uint8_t* data, int len, int* err, uint32_t addr, uint16_t port);
    // One datagram into buf (2048 bytes) through single_recvfrom: its length, with the
    // sender's address (network order) and port (host order); 0 once stop(user) holds;
    // -5 on a socket error or a datagram longer than the buffer. Without a stop predicate
    // it waits until a datagram or an error comes.
    static int UdpSocketRecv(int sock, uint8_t* buf, uint32_t* addr, uint16_t* port, QvStopPredicate stop = nullptr,
                             void* user = nullptr);

protected:
    static void SendVideoDatagram(int len, const void* data, void* user, int extra);
    static void SendVideoNackDatagram(int len, const void* data, void* user, int extra);
    static void SendAudioDatagram(int len, const void* data, void* user, int extra);
    static void RecvVideoFrame(int len, const void* data, void* user);
    static void RecvAudioFrame(int len, const void* data, void* user);
    static void RemoteIdrRequestCallback(void* user);

    void OnReciveVideoData(int len, const uint8_t* data);
    void OnReciveAudioData(int len, const uint8_t* data);
    // The receive half: queues, frame buffer and output threads (only for a connection
    // that also receives media; this sender's Create always chooses send-only).
    int BuildReceiveHalf();
    void StopReceiveHalf();
    void FreeReceiveHalf();
    void SetMode(uint8_t mode) { m_nMode = mode; }
    // The clock given at construction (or the machine's).
    IQvClock& Clock() const { return m_clock; }
    // Ends the send threads (as the connection's end does): what is queued from then on stays
    // in the send queues.
    void StopSenders();

private:
    static int VideoSendRtpThrProc(void* user);
    static int AudioSendRtpThrProc(void* user);
    static int VideoSendRtpThrStop(void* user);
    static int AudioSendRtpThrStop(void* user);
    static int NetworkWatchThreadProc(void* user);
    static int NetworkWatchThreadStop(void* user) { return 0; }
    static int VideoRecvThrProc(void* user);
    static int VideoNackRecvThrProc(void* user);
    static int AudioRecvThrProc(void* user);
    static int VideoRecvThrStop(void* user);
    static int VideoNackRecvThrStop(void* user);
    static int AudioRecvThrStop(void* user);
    static bool IsClosedPred(void* user);
    int RecvLoop(int flow);
    void ResetStreamState(int jitterDelay);
    bool StartSenders();
    bool OpenFlows();
    void ReleaseConnection();
    void CloseSockets();
    void VideoSendLoop();
    void AudioSendLoop();
    void SendVideoPacket(const uint8_t* payload, uint32_t len, int64_t ts, int64_t ts2, uint32_t seq,
                         uint32_t count, uint32_t index, uint8_t stream);
    void SendAudioPacket(const uint8_t* payload, uint32_t len, int64_t ts, uint8_t stream);
    int BuildMediaPacket(uint8_t* buf, const uint8_t* payload, uint32_t len, int64_t ts, int64_t ts2, uint32_t seq,
                         uint32_t count, uint32_t index, uint8_t stream, uint8_t mediaType);
    void DestroySendQueues();
    struct JitterState {
        bool resync = true;
        uint32_t baseWall = 0, basePts = 0, lastPts = 0, lastOut = 0, lowSince = 0;
        int64_t drift = 0;
        int lowCount = 0;
    };
    struct Reassembly {
        bool waitStart = true;
        bool started = false;
        uint32_t frameSeq = 0, index = 0, count = 0, bytes = 0;
        int lost = 0, lostBefore = 0;
        int64_t pts = 0;
    };
    static int VideoOutputThrProc(void* user, void* index);
    static int AudioOutputThrProc(void* user, void* index);
    static int VideoOutputThrStop(void* user, void* index);
    static int AudioOutputThrStop(void* user, void* index);
    void QueueReceived(bool video, int len, const uint8_t* data);
    void RecvMediaPacket(bool video, int len, const void* data);
    void OutputLoop(bool video);
    bool JitterDue(JitterState& js, const VideoStreamPack* pack, bool video);
    void ReassembleChunk(const MediaPacketHeader& h, const uint8_t* data);
    void DeliverFrame();
    void SendDatagram(int flow, int len, const void* data);
    void NoteForeignDatagram(int flow, uint32_t srcAddr, uint16_t srcPort);
    void NoteOtherPortDatagram(int flow, uint16_t srcPort, uint16_t followedPort, const char* why, uint32_t now);
    // A report from srcPort whose echo proves nothing: noted once a second per flow with what the
    // echo names (kUnknown, or kTooOld with its age).
    void NoteWrongEcho(int flow, uint16_t srcPort, uint16_t followedPort, uint32_t now, ReportEcho echo,
                       uint32_t echoAgeMs);
    // Whether srcPort, not the one the flow follows, proves it receives the flow (see
    // OnDatagram); a datagram that does not is noted.
    bool ProvesFlow(int flow, const uint8_t* data, int len, uint16_t srcPort, uint16_t followed, uint32_t now,
                    uint32_t* echoAgeMs);
    // Writes the flow's moves that came after its last "moves" line, once a second has passed
    // since that line (or at once when the call ends): one line with their count and the port
    // the flow is on, so that the last line names where the flow went.
    void NoteMovesEnd(int flow, bool callEnds);
    // What a receive thread's wait for a datagram looks at: the object and the flow.
    struct RecvWake {
        CAVProcess* self;
        int flow;
    };
    // Whether a receive thread leaves its wait: the connection closed, or the flow has moves
    // to write (user: its RecvWake).
    static bool RecvWakePred(void* user);
    std::atomic<uint16_t>& RemotePort(int flow);

    IQvClock& m_clock;
    CQvThread m_VideoSendThread;
    CQvThread m_AudioSendThread;
    std::atomic<int> m_bVideoSendRun{1};
    std::atomic<int> m_bAudioSendRun{1};

    CQvThread m_VideoOutputThread;
    CQvThread m_AudioOutputThread;
    std::atomic<int> m_bVideoOutputRun{1};
    std::atomic<int> m_bAudioOutputRun{1};
    int m_nVideoOutputIndex = 0;
    int m_nAudioOutputIndex = 0;
    QvDualQueuePtr m_VideoRecvQueue;
    QvDualQueuePtr m_AudioRecvQueue;
    // What a full receive queue dropped, audio [0] and video [1] packets, each kind written at
    // most once a second with the count so far (a note counts safely from several threads).
    QvNoteLimit m_recvFullNote[2];
    QvMallocPtr<uint8_t> m_pFrameDecStreamBuf;
    Reassembly m_Reasm;

    CQvThread m_NetworkWatchThread;
    CQvEvent m_NetworkWatchEvent;
    bool m_bWatchStarted = false;
    std::atomic<int> m_nWatchEnabled{1};
    uint32_t m_nWatchLevel = 0;
    uint32_t m_nLastChangeTick = 0;
    uint32_t m_nLastOverloadTick = 0;
    uint32_t m_nCalmTicks = 0;
    std::atomic<int> m_nLocalSendFailures{0};

    QvFd m_sockVideo;
    QvFd m_sockVideoNack;
    QvFd m_sockAudio;
    CQvThread m_VideoRecvThread;
    CQvThread m_VideoNackRecvThread;
    CQvThread m_AudioRecvThread;
    std::atomic<int> m_bVideoRecvRun{1};
    std::atomic<int> m_bVideoNackRecvRun{1};
    std::atomic<int> m_bAudioRecvRun{1};

    CQvAVCommn m_Avcom{&m_clock};

    std::atomic<uint32_t> m_nRemoteAddr{0};
    std::atomic<uint32_t> m_nReceiverAddr{0};  // as given at Create; 0 = none
    std::atomic<uint16_t> m_nRemoteVideoPort{0};
    std::atomic<uint16_t> m_nRemoteVideoNackPort{0};
    std::atomic<uint16_t> m_nRemotePort{0};
    // Since when the video flow has heard nothing from the receiver: bit 32 set once the
    // receiver has reported on the audio or video flow, the low word the clock of its last
    // accepted video datagram (or of its first report, when that came on the audio flow). One
    // word, so the judgement never reads one half of an update.
    std::atomic<uint64_t> m_ullVideoHeard{0};
    // Datagrams from other addresses; per flow, those from other ports of the receiver's that
    // proved nothing, and their wrong echoes.
    QvNoteLimit m_foreignNote{QV_FOREIGN_NOTE_MS};
    QvNoteLimit m_otherPortNote[3] = {QvNoteLimit{QV_FOREIGN_NOTE_MS}, QvNoteLimit{QV_FOREIGN_NOTE_MS},
                                      QvNoteLimit{QV_FOREIGN_NOTE_MS}};
    QvNoteLimit m_wrongEchoNote[3] = {QvNoteLimit{QV_FOREIGN_NOTE_MS}, QvNoteLimit{QV_FOREIGN_NOTE_MS},
                                      QvNoteLimit{QV_FOREIGN_NOTE_MS}};
    // Per flow, its moves to another port (a replayed echo moves it as often as it is sent).
    QvNoteSince m_moveNote[3] = {QvNoteSince{QV_FOREIGN_NOTE_MS}, QvNoteSince{QV_FOREIGN_NOTE_MS},
                                 QvNoteSince{QV_FOREIGN_NOTE_MS}};
    char m_szLocalIp[64] = {};
    uint16_t m_nLocalPorts[3] = {};

    QvDualQueuePtr m_VideoSendQueue;
    QvDualQueuePtr m_AudioSendQueue;

    int m_bJitterOff = 0;
    uint32_t m_nJitterLow = 0, m_nJitterMid = 0, m_nJitterHigh = 0;

    QvCriticalSection* m_lockCreate;
    std::atomic<uint8_t> m_bClosed{1};
    QvCriticalSection* m_lockVideo;
    QvCriticalSection* m_lockAudio;
    std::atomic<uint32_t> m_nVideoFrameSeq{0};
    uint32_t m_nAudioFrameSeq = 0;
    int64_t m_nFirstVideoTime = 0;
    int64_t m_nFirstAudioTime = 0;
    uint32_t m_nReserved[2] = {0, 0};
    uint8_t m_nMode = AV_MODE_SEND_RECV;
    uint8_t m_nConnMode = AV_MODE_SEND_ONLY;
    int m_bRelativeTs = 1;

    // Pacing state, touched only by the video sender (the interval is set before Create).
    std::atomic<uint32_t> m_nFrameInterval{0};
    uint32_t m_nStep = 0;
    int64_t m_nFrameStart = 0;
    int m_bInTime = 1;
    uint32_t m_nLag = 0;
    QvNoteLimit m_lagNote;  // frames the video sender ended more than four frames behind
    // What a full send queue dropped: video chunks (counted under m_lockVideo) and sound frames
    // (under m_lockAudio), each written at most once a second with the count so far.
    QvNoteLimit m_videoSendFullNote, m_audioSendFullNote;
    CQvEvent m_PacingEvent;
};
