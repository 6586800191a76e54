#pragma once

// Writes safetensors files for tests and benchmarks: well-formed files from tensors, and files with a
// header of the test's own making to reach every failure of the reader.

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace quillet::test {

class SafetensorsWriter {
public:
    template <class T, class Allocator>
    static std::vector<uint8_t> bytesOf(const std::vector<T, Allocator>& values) {
        std::vector<uint8_t> out(values.size() * sizeof(T));
        if (!out.empty()) std::memcpy(out.data(), values.data(), out.size());
        return out;
    }

    // A tensor; `shape` is written as given (so a test may write a shape that disagrees with the bytes).
    SafetensorsWriter& add(std::string name, std::string dtype, std::vector<int64_t> shape, std::vector<uint8_t> bytes) {
        tensors_.push_back({std::move(name), std::move(dtype), std::move(shape), std::move(bytes)});
        return *this;
    }
    SafetensorsWriter& addF32(std::string name, std::vector<int64_t> shape, const std::vector<float>& values) {
        return add(std::move(name), "F32", std::move(shape), bytesOf(values));
    }
    template <class Allocator>
    SafetensorsWriter& addF32(std::string name, std::vector<int64_t> shape, const std::vector<float, Allocator>& values) {
        return add(std::move(name), "F32", std::move(shape), bytesOf(values));
    }
    SafetensorsWriter& addI64(std::string name, std::vector<int64_t> shape, const std::vector<int64_t>& values) {
        return add(std::move(name), "I64", std::move(shape), bytesOf(values));
    }
    SafetensorsWriter& metadata(std::string json) {
        metadata_ = std::move(json);
        return *this;
    }

    // Tensors are laid out back to back in the order added.
    std::vector<uint8_t> build() const {
        std::string header = "{";
        if (!metadata_.empty()) header += "\"__metadata__\":" + metadata_;
        int64_t offset = 0;
        for (const Tensor& tensor : tensors_) {
            if (header.size() > 1) header += ",";
            header += "\"" + tensor.name + "\":{\"dtype\":\"" + tensor.dtype + "\",\"shape\":[";
            for (size_t i = 0; i < tensor.shape.size(); ++i) header += (i ? "," : "") + std::to_string(tensor.shape[i]);
            const int64_t end = offset + static_cast<int64_t>(tensor.bytes.size());
            header += "],\"data_offsets\":[" + std::to_string(offset) + "," + std::to_string(end) + "]}";
            offset = end;
        }
        header += "}";
        std::vector<uint8_t> data;
        for (const Tensor& tensor : tensors_) data.insert(data.end(), tensor.bytes.begin(), tensor.bytes.end());
        return withHeader(header, data);
    }

    // A file of the given header text and data section, with the true header length.
    static std::vector<uint8_t> withHeader(const std::string& header, const std::vector<uint8_t>& data = {}) {
        return withLength(header.size(), header, data);
    }
    // The same with a header length word of the test's choice.
    static std::vector<uint8_t> withLength(uint64_t length, const std::string& header, const std::vector<uint8_t>& data = {}) {
        std::vector<uint8_t> out(8 + header.size() + data.size());
        std::memcpy(out.data(), &length, 8);
        if (!header.empty()) std::memcpy(out.data() + 8, header.data(), header.size());
        if (!data.empty()) std::memcpy(out.data() + 8 + header.size(), data.data(), data.size());
        return out;
    }

    static void write(const std::filesystem::path& path, const std::vector<uint8_t>& bytes) {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        if (!out) throw std::runtime_error("cannot write " + path.string());
    }

private:
    struct Tensor {
        std::string name, dtype;
        std::vector<int64_t> shape;
        std::vector<uint8_t> bytes;
    };
    std::vector<Tensor> tensors_;
    std::string metadata_;
};

}  // namespace quillet::test
