// SPDX-License-Identifier: MIT
// Batches of record lines and the run's status messages.
#include "publish/batcher.h"

#include <algorithm>
#include <cstdio>

namespace tarvik::publish {

namespace sl = tarvik::scanlog;

namespace {

void appendJson(std::string &out, std::string_view text)
{
    out.push_back('"');
    for (const char c : text) {
        if (c == '"' || c == '\\') {
            out.push_back('\\');
            out.push_back(c);
        } else if (static_cast<unsigned char>(c) < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(c));
            out.append(escaped);
        } else {
            out.push_back(c);
        }
    }
    out.push_back('"');
}

void field(std::string &out, const char *name, std::string_view value)
{
    out.append(out.size() > 1 ? "," : "");
    appendJson(out, name);
    out.push_back(':');
    appendJson(out, value);
}

void field(std::string &out, const char *name, std::uint64_t value)
{
    out.append(out.size() > 1 ? "," : "");
    appendJson(out, name);
    out.push_back(':');
    out.append(std::to_string(value));
}

std::string baseName(const std::string &path)
{
    return path.substr(path.rfind('/') + 1);
}

} // namespace

std::string runningStatus(const std::string &file, const sl::Header &header)
{
    std::string out = "{";
    field(out, "state", "running");
    field(out, "file", file);
    field(out, "started", header.started);
    field(out, "port", header.port);
    return out + "}";
}

std::string endedStatus(const std::string &file, const sl::Footer &footer)
{
    std::string out = "{";
    // An acknowledged Stop is "stopped"; a run that ended any other way
    // says how in "end" and why in "reason".
    field(out, "state", footer.end == sl::RunEnd::Stopped ? "stopped" : "ended");
    field(out, "file", file);
    field(out, "ended", footer.ended);
    field(out, "end", footer.endText);
    field(out, "reason", footer.reason);
    field(out, "records", footer.records);
    field(out, "rejected", footer.rejected);
    field(out, "gaps", footer.gaps);
    return out + "}";
}

std::string offlineStatus()
{
    return R"({"state":"offline"})";
}

void Batcher::close()
{
    if (batch_.payload.empty())
        return;
    batch_.kind = Message::Kind::Records;
    batch_.file = file_;
    batch_.end = lineEnd_;
    batch_.first = seqs_.front();
    batch_.last = seqs_.back();
    batch_.records = seqs_.size();
    ready.push_back(std::move(batch_));
    batch_ = Message();
    lineEnds_.clear();
    seqs_.clear();
}

void Batcher::closeIfOld(Clock::time_point now)
{
    if (gathering() && now >= deadline())
        close();
}

Batcher::Clock::time_point Batcher::deadline() const
{
    return gathering() ? started_ + limits_.age : Clock::time_point::max();
}

void Batcher::status(std::string payload)
{
    close();
    Message message;
    message.kind = Message::Kind::Status;
    message.file = file_;
    message.end = lineEnd_;
    message.payload = std::move(payload);
    ready.push_back(std::move(message));
}

void Batcher::resendStatus(const std::string &file, std::uint64_t offset, const std::string &payload)
{
    close();
    Message message;
    message.kind = Message::Kind::Status;
    message.file = file;
    message.end = offset;
    message.payload = payload;
    ready.push_back(std::move(message));
}

void Batcher::file(const std::string &path, std::uint64_t offset)
{
    close();
    file_ = baseName(path);
    resumed_ = offset > 0;
    lineEnd_ = offset;
}

void Batcher::truncated(std::uint64_t size)
{
    // Lines beyond the cut are no longer in the file: those not yet sent are
    // dropped, and no checkpoint may point past the file's end.
    std::size_t keep = 0;
    while (keep < lineEnds_.size() && lineEnds_[keep] <= size)
        ++keep;
    if (keep < lineEnds_.size()) {
        // The payload is the record lines only: its length up to the kept
        // lines is their lengths' sum.
        std::size_t length = 0, at = 0;
        for (std::size_t i = 0; i < keep; ++i) {
            const std::size_t lf = batch_.payload.find('\n', at);
            length = lf + 1;
            at = length;
        }
        batch_.payload.resize(length);
        lineEnds_.resize(keep);
        seqs_.resize(keep);
    }
    for (Message &message : ready) {
        if (message.file == file_)
            message.end = std::min(message.end, size);
    }
    lineEnd_ = std::min(lineEnd_, size);
    cut_ = size;
}

void Batcher::header(const sl::Header &header)
{
    lineEnd_ = std::max(lineEnd_, header.span.end());
    // At a checkpoint the run's status was sent before it.
    if (!resumed_)
        status(runningStatus(file_, header));
}

void Batcher::columns(std::size_t, sl::Span span)
{
    lineEnd_ = std::max(lineEnd_, span.end());
}

void Batcher::record(const sl::Record &record)
{
    const std::size_t length = record.line.size() + 1;
    if (gathering() && batch_.payload.size() + length > limits_.bytes)
        close();
    if (!gathering())
        started_ = Clock::now();
    batch_.payload.append(record.line).push_back('\n');
    lineEnds_.push_back(record.span.end());
    seqs_.push_back(record.fields.seq);
    lineEnd_ = record.span.end();
}

void Batcher::note(const sl::Note &note)
{
    lineEnd_ = note.span.end();
}

void Batcher::footer(const sl::Footer &footer)
{
    // The records' message ends before the footer, so that a checkpoint
    // never passes the status message of the run's end before it is sent.
    close();
    lineEnd_ = footer.span.end();
    if (footer.complete)
        status(endedStatus(file_, footer));
}

void Batcher::malformed(std::string_view, sl::Span span)
{
    lineEnd_ = span.end();
}

} // namespace tarvik::publish
