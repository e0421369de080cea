#pragma once
// A pull-style source of bytes: an open local file or the body of a download.

#include <cstdint>
#include <span>

#include "common/error.h"
#include "platform/fs.h"

namespace kbo {

class ByteSource {
public:
    virtual ~ByteSource() = default;
    // Reads up to buffer.size() bytes; 0 means the end of the data. Errors end the source.
    virtual Result<size_t> read(std::span<unsigned char> buffer) = 0;
    // How many bytes the source expects to give, 0 when it cannot tell: a hint for
    // reserving memory, never a limit or a promise.
    virtual uint64_t size_hint() const { return 0; }
};

// A ByteSource over an open file that it owns.
class FileSource final : public ByteSource {
public:
    explicit FileSource(platform::File file) : m_file(std::move(file)) {}
    Result<size_t> read(std::span<unsigned char> buffer) override { return m_file.read(buffer); }
    // The file's size when it was asked; a file read from its start yields that many
    // bytes unless it changes meanwhile.
    uint64_t size_hint() const override {
        const Result<uint64_t> size = m_file.size();
        return size.ok() ? *size : 0;
    }
    platform::File& file() { return m_file; }

private:
    platform::File m_file;
};

}  // namespace kbo
