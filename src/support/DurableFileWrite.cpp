/*
 * Drives one crash-safe save through its states: created once the empty temporary file exists,
 * written once its bytes are synced, placed once it carries the file's name. The destructor checks
 * the state, so a failure at any step before placing leaves no temporary file behind.
 */
#include "support/DurableFileWrite.h"

#include <cassert>
#include <utility>

namespace varnello {

DurableFileWrite::DurableFileWrite(DurableFileSystem& fileSystem, std::filesystem::path file,
                                   std::filesystem::path temporary)
    : fileSystem_(fileSystem), file_(std::move(file)), temporary_(std::move(temporary)) {
    fileSystem_.createEmptyFile(temporary_);
}

DurableFileWrite::~DurableFileWrite() {
    // Created or written means the temporary name still exists and holds nothing anyone reads.
    if (state_ != State::placed) {
        fileSystem_.remove(temporary_);
    }
}

void DurableFileWrite::write(std::span<const std::uint8_t> bytes) {
    assert(state_ == State::created);
    const int descriptor = fileSystem_.openForWriting(temporary_);
    try {
        fileSystem_.writeAll(descriptor, bytes);
        fileSystem_.syncFile(descriptor);
    } catch (...) {
        // That close's own failure would only hide the first one.
        try {
            fileSystem_.closeFile(descriptor);
        } catch (...) {
        }
        throw;
    }
    // A failed close here throws with the state still created, so the destructor removes the
    // temporary file.
    fileSystem_.closeFile(descriptor);
    state_ = State::written;
}

void DurableFileWrite::commit() {
    assert(state_ == State::written);
    fileSystem_.rename(temporary_, file_);
    // Set before the folder sync: the temporary name is gone now, and a failed sync must not make
    // the destructor unlink that path.
    state_ = State::placed;
    syncFolder();
}

void DurableFileWrite::commitAsNew() {
    assert(state_ == State::written);
    // On EEXIST the state stays written and the destructor removes the temporary file, leaving the
    // existing file untouched.
    fileSystem_.link(temporary_, file_);
    state_ = State::placed;
    // The link has given the file its name; dropping the temporary name leaves the file with that
    // one name.
    fileSystem_.remove(temporary_);
    syncFolder();
}

void DurableFileWrite::syncFolder() {
    fileSystem_.syncDirectory(file_.parent_path());
}

} // namespace varnello
