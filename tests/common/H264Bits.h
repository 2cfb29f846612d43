// Writes small H.264 parameter sets and slice headers bit by bit, for streams that declare
// what a test needs (a picture size, say) without an encoder.
#pragma once

#include <cstdint>
#include <vector>

class H264BitWriter {
public:
    void Bits(uint32_t value, int n) {
        for (int i = n - 1; i >= 0; --i) m_bits.push_back(static_cast<uint8_t>((value >> i) & 1));
    }
    void Ue(uint32_t v) {
        const uint64_t x = static_cast<uint64_t>(v) + 1;
        int n = 0;
        while ((x >> n) > 1) ++n;
        for (int i = 0; i < n; ++i) m_bits.push_back(0);
        for (int i = n; i >= 0; --i) m_bits.push_back(static_cast<uint8_t>((x >> i) & 1));
    }
    void Se(int32_t v) { Ue(v > 0 ? static_cast<uint32_t>(2 * v - 1) : static_cast<uint32_t>(-2 * static_cast<int64_t>(v))); }
    // The NAL unit with a four-byte start code: header byte, the bits with the stop bit, and
    // emulation-prevention bytes where the payload needs them.
    std::vector<uint8_t> Nal(uint8_t header, bool stopBit = true) const {
        std::vector<uint8_t> bits = m_bits;
        if (stopBit) bits.push_back(1);
        std::vector<uint8_t> out = {0, 0, 0, 1, header};
        int zeros = 0;
        for (size_t i = 0; i < bits.size(); i += 8) {
            uint8_t b = 0;
            for (size_t j = 0; j < 8; ++j) b = static_cast<uint8_t>(b << 1 | (i + j < bits.size() ? bits[i + j] : 0));
            if (zeros >= 2 && b <= 3) {
                out.push_back(3);
                zeros = 0;
            }
            out.push_back(b);
            zeros = b == 0 ? zeros + 1 : 0;
        }
        return out;
    }

private:
    std::vector<uint8_t> m_bits;
};

// Baseline SPS (id 0, frame_num of 4 bits, picture order type 2, one reference frame, frame
// macroblocks only) of widthMbs x heightMbs macroblocks, no cropping, no VUI.
inline std::vector<uint8_t> H264BaselineSps(uint32_t widthMbs, uint32_t heightMbs) {
    H264BitWriter w;
    w.Bits(66, 8);  // profile_idc
    w.Bits(0, 8);   // constraint flags
    w.Bits(40, 8);  // level_idc
    w.Ue(0);
    w.Ue(0);
    w.Ue(2);
    w.Ue(1);
    w.Bits(0, 1);
    w.Ue(widthMbs - 1);
    w.Ue(heightMbs - 1);
    w.Bits(1, 1);  // frame_mbs_only_flag
    w.Bits(1, 1);  // direct_8x8_inference_flag
    w.Bits(0, 1);  // frame_cropping_flag
    w.Bits(0, 1);  // vui_parameters_present_flag
    return w.Nal(0x67);
}

// PPS 0 of SPS 0: CAVLC, one slice group, deblocking control present.
inline std::vector<uint8_t> H264BaselinePps() {
    H264BitWriter w;
    w.Ue(0);
    w.Ue(0);
    w.Bits(0, 2);
    w.Ue(0);
    w.Ue(0);
    w.Ue(0);
    w.Bits(0, 3);
    w.Se(0);
    w.Se(0);
    w.Se(0);
    w.Bits(4, 3);  // deblocking control present; no constrained intra, no redundant count
    return w.Nal(0x68);
}

// An IDR I slice of those parameter sets: its header, then `body` bytes of macroblock data.
inline std::vector<uint8_t> H264IdrSlice(const std::vector<uint8_t>& body) {
    H264BitWriter w;
    w.Ue(0);        // first_mb_in_slice
    w.Ue(7);        // I slice
    w.Ue(0);        // pps id
    w.Bits(0, 4);   // frame_num
    w.Ue(0);        // idr_pic_id
    w.Bits(0, 2);   // no_output_of_prior_pics, long_term_reference
    w.Se(0);        // slice_qp_delta
    w.Ue(1);        // deblocking off
    for (uint8_t b : body) w.Bits(b, 8);
    return w.Nal(0x65);
}

// SPS, PPS and an IDR slice in one access unit.
inline std::vector<uint8_t> H264StreamDeclaring(uint32_t widthMbs, uint32_t heightMbs) {
    std::vector<uint8_t> au = H264BaselineSps(widthMbs, heightMbs);
    for (const auto& part : {H264BaselinePps(), H264IdrSlice(std::vector<uint8_t>(64, 0xA5))})
        au.insert(au.end(), part.begin(), part.end());
    return au;
}
