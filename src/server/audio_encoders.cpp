// MP3, FLAC and Ogg Opus files of 16-bit audio, written into memory.
#include "server/audio_encoders.h"

#include <FLAC/stream_encoder.h>
#include <lame/lame.h>
#include <opusenc.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <stdexcept>
#include <vector>

namespace {

void check_shape(const PcmAudio &a, const char *format) {
    if (a.channels < 1 || a.channels > 2 || a.rate < 1)
        throw std::runtime_error(std::string(format) + " takes mono or stereo audio at a positive rate");
    // The MP3 and Opus encoders below cast the frame count to int, which this limit makes
    // lossless.
    if (a.frames() > (size_t)INT_MAX) throw std::runtime_error(std::string(format) + ": the audio is too long");
}

// A file being written by an encoder that may go back to rewrite its header.
struct MemoryFile {
    std::string bytes;
    size_t at = 0;
    // Overwrites from the current position and grows the file just for the part past its end: with
    // 100 bytes and at = 98, writing 4 bytes replaces two, adds two and leaves at = 102.
    void write(const void *p, size_t n) {
        if (at + n > bytes.size()) bytes.resize(at + n);
        bytes.replace(at, n, static_cast<const char *>(p), n);
        at += n;
    }
};

} // namespace

std::string encode_mp3(const PcmAudio &audio) {
    check_shape(audio, "MP3");
    // The deleter closes the encoder on every way out, including the exceptions below.
    std::unique_ptr<lame_global_flags, int (*)(lame_global_flags *)> gf(lame_init(), lame_close);
    if (!gf) throw std::runtime_error("MP3: the encoder could not start");
    lame_set_in_samplerate(gf.get(), audio.rate);
    lame_set_num_channels(gf.get(), audio.channels);
    lame_set_mode(gf.get(), audio.channels == 1 ? MONO : JOINT_STEREO);
    lame_set_brate(gf.get(), 64 * audio.channels);
    lame_set_quality(gf.get(), 5);
    // Settles the parameters set above, so it has to follow the setters and precede the first
    // encode call.
    if (lame_init_params(gf.get()) < 0) throw std::runtime_error("MP3: the encoder refuses this rate");

    const int frames = (int)audio.frames();
    // For 48000 frames this is 48000 + 12000 + 7200 = 67200 bytes.
    std::string out(frames + frames / 4 + 7200, '\0'); // LAME's worst case
    auto *buf = reinterpret_cast<unsigned char *>(out.data());
    // Mono has no right channel to pass, and the interleaved call expects two channels, hence the
    // two ways. LAME declares the interleaved input non-const, which is why the cast is there.
    int n = audio.channels == 1
                ? lame_encode_buffer(gf.get(), audio.samples.data(), nullptr, frames, buf, (int)out.size())
                : lame_encode_buffer_interleaved(gf.get(), const_cast<short *>(audio.samples.data()), frames, buf,
                                                 (int)out.size());
    if (n < 0) throw std::runtime_error("MP3: encoding failed (" + std::to_string(n) + ")");
    size_t used = (size_t)n;
    // Cuts the buffer to the bytes really written and adds room for the flush. The resize may move
    // the string, so its address is taken again afterwards instead of reusing buf.
    out.resize(used + 7200);
    const int tail = lame_encode_flush(gf.get(), reinterpret_cast<unsigned char *>(out.data()) + used, 7200);
    if (tail < 0) throw std::runtime_error("MP3: encoding failed (" + std::to_string(tail) + ")");
    // Drops the unused room, so the file ends with the last flushed byte.
    out.resize(used + (size_t)tail);
    // The first frame was kept free for the information frame, known only now.
    unsigned char tag[2880];
    // Has to come after the flush, when the totals are final. LAME returns 0 when there is no such
    // frame and the size needed when the buffer is too small, so both cases are excluded before
    // copying. The frame replaces as many bytes as it has, and the file length stays the same.
    const size_t tag_size = lame_get_lametag_frame(gf.get(), tag, sizeof tag);
    if (tag_size > 0 && tag_size <= sizeof tag && tag_size <= out.size())
        out.replace(0, tag_size, reinterpret_cast<const char *>(tag), tag_size);
    return out;
}

std::string encode_flac(const PcmAudio &audio) {
    check_shape(audio, "FLAC");
    std::unique_ptr<FLAC__StreamEncoder, void (*)(FLAC__StreamEncoder *)> enc(FLAC__stream_encoder_new(),
                                                                             FLAC__stream_encoder_delete);
    if (!enc) throw std::runtime_error("FLAC: the encoder could not start");
    // libFLAC accepts these settings only before the stream is initialised.
    FLAC__stream_encoder_set_channels(enc.get(), (uint32_t)audio.channels);
    FLAC__stream_encoder_set_bits_per_sample(enc.get(), 16);
    FLAC__stream_encoder_set_sample_rate(enc.get(), (uint32_t)audio.rate);
    FLAC__stream_encoder_set_compression_level(enc.get(), 5);
    FLAC__stream_encoder_set_total_samples_estimate(enc.get(), audio.frames());

    MemoryFile file;
    // The lambdas capture nothing, so that they convert to the C function pointers libFLAC takes;
    // the file reaches them through the last argument.
    auto write = [](const FLAC__StreamEncoder *, const FLAC__byte buffer[], size_t bytes, uint32_t, uint32_t,
                    void *f) {
        static_cast<MemoryFile *>(f)->write(buffer, bytes);
        return FLAC__STREAM_ENCODER_WRITE_STATUS_OK;
    };
    // With seek and tell the encoder rewrites STREAMINFO once it knows the whole.
    auto seek = [](const FLAC__StreamEncoder *, FLAC__uint64 offset, void *f) {
        auto *m = static_cast<MemoryFile *>(f);
        // An offset equal to the size is allowed, since writing there appends; one beyond it would
        // leave a gap.
        if (offset > m->bytes.size()) return FLAC__STREAM_ENCODER_SEEK_STATUS_ERROR;
        m->at = (size_t)offset;
        return FLAC__STREAM_ENCODER_SEEK_STATUS_OK;
    };
    auto tell = [](const FLAC__StreamEncoder *, FLAC__uint64 *offset, void *f) {
        *offset = static_cast<MemoryFile *>(f)->at;
        return FLAC__STREAM_ENCODER_TELL_STATUS_OK;
    };
    if (FLAC__stream_encoder_init_stream(enc.get(), write, seek, tell, nullptr, &file) !=
        FLAC__STREAM_ENCODER_INIT_STATUS_OK)
        throw std::runtime_error("FLAC: the encoder refuses this audio");
    // The encoder takes 32-bit samples; a block at a time keeps the copy small.
    constexpr size_t kBlockFrames = 4096;
    std::vector<FLAC__int32> block;
    const size_t frames = audio.frames(), ch = (size_t)audio.channels;
    // 10000 frames go through as blocks of 4096, 4096 and 1808.
    for (size_t f = 0; f < frames; f += kBlockFrames) {
        const size_t n = std::min(kBlockFrames, frames - f);
        // Positions in samples count every channel, so the second stereo block covers samples 8192
        // up to 16384. The assignment widens each 16-bit sample and reuses the block's memory.
        block.assign(audio.samples.begin() + (long)(f * ch), audio.samples.begin() + (long)((f + n) * ch));
        // The count passed is frames, that is samples per channel, not the size of the block.
        if (!FLAC__stream_encoder_process_interleaved(enc.get(), block.data(), (uint32_t)n))
            throw std::runtime_error("FLAC: encoding failed");
    }
    // Writes out the last partial block and then goes back to the header through seek, so
    // file.bytes is complete only after this call.
    if (!FLAC__stream_encoder_finish(enc.get())) throw std::runtime_error("FLAC: encoding failed");
    return file.bytes;
}

std::string encode_opus(const PcmAudio &audio) {
    check_shape(audio, "Opus");
    std::string out;
    OpusEncCallbacks callbacks;
    // Ogg pages arrive in file order, so appending is enough and no seek is needed; 0 reports
    // success.
    callbacks.write = [](void *o, const unsigned char *p, opus_int32 n) {
        static_cast<std::string *>(o)->append(reinterpret_cast<const char *>(p), (size_t)n);
        return 0;
    };
    // Nothing to close: the string belongs to this function.
    callbacks.close = [](void *) { return 0; };
    std::unique_ptr<OggOpusComments, void (*)(OggOpusComments *)> comments(ope_comments_create(),
                                                                            ope_comments_destroy);
    if (!comments) throw std::runtime_error("Opus: the encoder could not start");
    int err = OPE_OK;
    // The encoder keeps the address of out, which is declared earlier and therefore outlives it.
    // Mapping family 0 covers mono and stereo, the shapes check_shape lets through.
    std::unique_ptr<OggOpusEnc, void (*)(OggOpusEnc *)> enc(
        ope_encoder_create_callbacks(&callbacks, &out, comments.get(), audio.rate, audio.channels, 0, &err),
        ope_encoder_destroy);
    if (!enc || err != OPE_OK) throw std::runtime_error(std::string("Opus: ") + ope_strerror(err));
    // Draining pushes out the audio still buffered and ends the stream. It runs only after a
    // successful write, and err keeps the code of whichever call failed.
    if ((err = ope_encoder_write(enc.get(), audio.samples.data(), (int)audio.frames())) != OPE_OK ||
        (err = ope_encoder_drain(enc.get())) != OPE_OK)
        throw std::runtime_error(std::string("Opus: ") + ope_strerror(err));
    return out;
}
