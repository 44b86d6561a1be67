#pragma once

#include "outputs/MIDIPatchbay.h"

#include <alsa/asoundlib.h>
#include <memory>
#include <string_view>
#include <thread>

namespace varnello {

// The ALSA sequencer's ports and subscriptions, seen through a sequencer
// client of its own ("Varnello destinations") whose one hidden port hears the
// System client's announcements on a thread of its own. Subscriptions are
// made as a third party (as aconnect does), so the bridge's own client is not
// touched. Statuses are ALSA's -errno.
//
// open, close and the queries belong to one context; the announcement thread
// only reads events (the queries are ioctls, which need no shared state).
class AlsaMIDIPatchbay final : public MIDIPatchbay {
public:
    static constexpr std::string_view clientName = "Varnello destinations";

    AlsaMIDIPatchbay() = default;
    ~AlsaMIDIPatchbay() override;

    AlsaMIDIPatchbay(const AlsaMIDIPatchbay&) = delete;
    AlsaMIDIPatchbay& operator=(const AlsaMIDIPatchbay&) = delete;

    MIDIStatus open(EventHandler onEvent) override;
    void close() noexcept override;
    std::vector<Port> inputPorts() override;
    std::optional<std::vector<std::string>> connectionsFrom(const std::string& source) override;
    MIDIStatus connect(const std::string& source, const std::string& destination) override;
    MIDIStatus disconnect(const std::string& source, const std::string& destination) override;
    std::string describe(MIDIStatus status) const override;

private:
    struct SequencerCloser {
        void operator()(snd_seq_t* sequencer) const noexcept { snd_seq_close(sequencer); }
    };

    void readAnnouncements(EventHandler onEvent) noexcept;

    std::unique_ptr<snd_seq_t, SequencerCloser> sequencer_;
    int wakeDescriptor_ = -1;
    std::thread reader_;
};

} // namespace varnello
