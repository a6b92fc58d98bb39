// What the zirven tool tests use: the whole support, and a sink for the
// tool's writers.
#pragma once

#include "support/blob_builder.hpp"
#include "support/cases.hpp"
#include "support/files.hpp"
#include "support/process.hpp"
#include "support/zstd_frames.hpp"

#include "zirven/archive/byte_sink.hpp"

#include <span>
#include <string>

namespace zirven_test {

// Collects what a writer produces, for byte-exact comparisons.
class StringSink final : public zirven::ByteSink {
public:
    using ByteSink::write;
    void write(std::span<const std::byte> bytes) override
    {
        text.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    }
    std::string text;
};

} // namespace zirven_test
