/*
 * Wraps one ALSA sequencer client opened for output, paired with a MIDI byte encoder. open builds
 * both, giving each to a unique_ptr at once, so an early return closes whatever was already made.
 * sendMIDI runs the bytes through the encoder into events sent from one port to its subscribers;
 * an output or drain failure goes through failed, which discards buffered output and keeps, in
 * loss_, statuses meaning the client can carry nothing more. The numbers createReadablePort
 * returns are the ports sendMIDI and deletePort take.
 */
#include "outputs/AlsaSequencer.h"

#include <cerrno>
#include <string>
#include <utility>

namespace varnello {
namespace {

// Large enough for the longest channel voice message the encoder must hold.
constexpr std::size_t encoderBufferSize = 16;

// Statuses after which the sequencer client can carry nothing any more; every
// other failure (a full pool, an interrupted call) leaves it usable.
bool meansClientBroken(int status) noexcept {
    // Statuses arrive as -errno; negating gives the errno, so -ENODEV matches ENODEV and counts as
    // broken, while -EAGAIN falls to the default.
    switch (-status) {
    case ENODEV:
    case ENXIO:
    case EBADF:
    case EBADFD:
    case ESHUTDOWN:
        return true;
    default:
        return false;
    }
}

} // namespace

AlsaSequencer::AlsaSequencer(std::unique_ptr<snd_seq_t, SequencerCloser> sequencer,
                             std::unique_ptr<snd_midi_event_t, EncoderFree> encoder) noexcept
    : sequencer_(std::move(sequencer)), encoder_(std::move(encoder)) {}

MIDIStatus AlsaSequencer::open(std::string_view clientName, std::unique_ptr<AlsaSequencer>& out) {
    snd_seq_t* rawSequencer = nullptr;
    // Output only, with mode 0, which makes the calls blocking.
    if (const int status = snd_seq_open(&rawSequencer, "default", SND_SEQ_OPEN_OUTPUT, 0);
        status < 0) {
        return status;
    }
    std::unique_ptr<snd_seq_t, SequencerCloser> sequencer(rawSequencer);
    if (const int status =
            snd_seq_set_client_name(sequencer.get(), std::string(clientName).c_str());
        status < 0) {
        // Returning here lets the unique_ptr close the sequencer just opened.
        return status;
    }
    snd_midi_event_t* rawEncoder = nullptr;
    if (const int status = snd_midi_event_new(encoderBufferSize, &rawEncoder); status < 0) {
        return status;
    }
    std::unique_ptr<snd_midi_event_t, EncoderFree> encoder(rawEncoder);
    // new rather than make_unique, since the constructor is private.
    out.reset(new AlsaSequencer(std::move(sequencer), std::move(encoder)));
    return 0;
}

int AlsaSequencer::clientID() const noexcept {
    return snd_seq_client_id(sequencer_.get());
}

std::string AlsaSequencer::clientName() const {
    snd_seq_client_info_t* info = nullptr;
    // An empty name when the info cannot be allocated or the query fails.
    if (snd_seq_client_info_malloc(&info) < 0) {
        return {};
    }
    std::string name;
    if (snd_seq_get_client_info(sequencer_.get(), info) == 0) {
        name = snd_seq_client_info_get_name(info);
    }
    snd_seq_client_info_free(info);
    return name;
}

MIDIStatus AlsaSequencer::createReadablePort(std::string_view name, int& port) {
    const int result =
        snd_seq_create_simple_port(sequencer_.get(), std::string(name).c_str(),
                                   SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_SUBS_READ,
                                   SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_APPLICATION);
    // A negative result is the status; otherwise it is the new port's number.
    if (result < 0) {
        return result;
    }
    port = result;
    return 0;
}

MIDIStatus AlsaSequencer::deletePort(int port) noexcept {
    return snd_seq_delete_simple_port(sequencer_.get(), port);
}

MIDIStatus AlsaSequencer::sendMIDI(int port, std::span<const std::uint8_t> bytes) {
    // A partial message left by an earlier failed send must not prefix this one.
    snd_midi_event_reset_encode(encoder_.get());
    const std::uint8_t* next = bytes.data();
    // A long, since the encoder takes and returns its count as long.
    long remaining = static_cast<long>(bytes.size());
    while (remaining > 0) {
        snd_seq_event_t event;
        snd_seq_ev_clear(&event);
        // The encoder reports how many bytes it consumed; an event type of NONE below means those
        // bytes completed no message yet, and the loop feeds it the rest.
        const long consumed = snd_midi_event_encode(encoder_.get(), next, remaining, &event);
        // Encoder errors are returned as they are, without going through failed, so loss_ is
        // untouched.
        if (consumed < 0) {
            return static_cast<MIDIStatus>(consumed);
        }
        // Nothing consumed would loop forever, so it is reported as -EINVAL.
        if (consumed == 0) {
            return -EINVAL;
        }
        next += consumed;
        remaining -= consumed;
        if (event.type == SND_SEQ_EVENT_NONE) {
            continue;
        }
        snd_seq_ev_set_source(&event, static_cast<unsigned char>(port));
        snd_seq_ev_set_subs(&event);
        snd_seq_ev_set_direct(&event);
        if (const int status = snd_seq_event_output(sequencer_.get(), &event); status < 0) {
            return failed(status);
        }
    }
    // One drain after all events, so a command's messages leave together.
    if (const int status = snd_seq_drain_output(sequencer_.get()); status < 0) {
        return failed(status);
    }
    return 0;
}

MIDIStatus AlsaSequencer::failed(int status) noexcept {
    // Drops events still buffered so they cannot go out ahead of the next send.
    snd_seq_drop_output(sequencer_.get());
    // Only broken-client statuses stick in loss_; a full pool or an interrupted call leaves it at
    // its last value.
    if (meansClientBroken(status)) {
        loss_ = status;
    }
    return status;
}

} // namespace varnello
