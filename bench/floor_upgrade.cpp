// The least an unattended upgrade of one board can cost on this machine: a bare client and a bare
// server doing the raw work of morvaxup and qelboard and nothing else. The client makes the same
// number of small round trips over one Unix socket and stages the same images in an 8 MiB buffer
// each; the server reads each staged buffer out of the client's memory and digests it with the
// emulator's SHA-256, as the board model does.
//
//   floor_upgrade serve NAME                  serve on abstract socket NAME ("ready" when serving)
//   floor_upgrade run NAME SMALL FLASHES      SMALL 28-byte round trips, then FLASHES stagings
//   floor_upgrade image-bytes                 total size of the embedded image set
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include "firmware_images.h"
#include "lumstage.h"
#include "sha256.h"
#include "support.h"

namespace {

using namespace qbench;

constexpr uint32_t kTransferSize = 0x800000;
constexpr uint32_t kLargestRecord = 1024;

volatile uint8_t digest_sink;

// Reads one record (its first word is its size) from the client.
bool read_record(int fd, std::vector<uint8_t> *record) {
    uint32_t size = 0;
    if (!read_all(fd, &size, sizeof size) || size < sizeof(lumstage_header) || size > kLargestRecord)
        return false;
    record->resize(size);
    std::memcpy(record->data(), &size, sizeof size);
    return read_all(fd, record->data() + sizeof size, size - sizeof size);
}

bool read_client(pid_t pid, uint64_t address, void *out, size_t length) {
    iovec local{out, length};
    iovec remote{reinterpret_cast<void *>(static_cast<uintptr_t>(address)), length};
    return process_vm_readv(pid, &local, 1, &remote, 1, 0) == static_cast<ssize_t>(length);
}

int serve(const std::string &name) {
    int listener = bare_listen(name);
    if (listener < 0) {
        std::fprintf(stderr, "floor_upgrade: cannot serve %s\n", name.c_str());
        return 2;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    std::vector<uint8_t> image(kTransferSize);
    std::vector<uint8_t> record;
    for (;;) {
        int fd = accept(listener, nullptr, nullptr);
        if (fd < 0) continue;
        ucred peer{};
        socklen_t length = sizeof peer;
        getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length);
        while (read_record(fd, &record)) {
            lumstage_header header;
            std::memcpy(&header, record.data(), sizeof header);
            header.result = 0;
            if (header.opcode == LUMSTAGE_OP_FLASH && record.size() >= sizeof(lumstage_flash)) {
                lumstage_flash flash;
                std::memcpy(&flash, record.data(), sizeof flash);
                char description[256];
                bool read = flash.buffer_length <= image.size() &&
                            read_client(peer.pid, flash.image_address, image.data(), flash.buffer_length) &&
                            read_client(peer.pid, flash.description_address, description, sizeof description);
                // Kept where the compiler cannot drop the work that made it.
                digest_sink = qel::Sha256::of(image.data(), flash.buffer_length)[0];
                if (!read) header.result = 1;
            }
            std::memcpy(record.data(), &header, sizeof header);
            if (!write_all(fd, record.data(), record.size())) break;
        }
        close(fd);
    }
}

int run(const std::string &name, int small, int flashes) {
    int fd = bare_connect(name);
    if (fd < 0) {
        std::fprintf(stderr, "floor_upgrade: no server at %s\n", name.c_str());
        return 2;
    }
    lumstage_query query{};
    lumstage_record_init(&query, sizeof query);
    query.header.opcode = LUMSTAGE_OP_QUERY;
    for (int i = 0; i < small; ++i) {
        if (!write_all(fd, &query, sizeof query) || !read_all(fd, &query, sizeof query)) return 1;
    }
    char description[256] = "floor";
    for (int i = 0; i < flashes; ++i) {
        const image_entry &entry = firmware_images[i % firmware_image_count];
        std::unique_ptr<unsigned char[]> buffer(new (std::nothrow) unsigned char[kTransferSize]);
        if (!buffer) return 1;
        std::memset(buffer.get(), 0, kTransferSize);
        std::memcpy(buffer.get(), entry.data, static_cast<size_t>(entry.size));
        lumstage_flash flash{};
        lumstage_record_init(&flash, sizeof flash);
        flash.header.opcode = LUMSTAGE_OP_FLASH;
        flash.image_address = reinterpret_cast<uintptr_t>(buffer.get());
        flash.description_address = reinterpret_cast<uintptr_t>(description);
        flash.buffer_length = kTransferSize;
        flash.target = firmware_flash_target(i % firmware_image_count);
        if (!write_all(fd, &flash, sizeof flash) || !read_all(fd, &flash, sizeof flash) ||
            flash.header.result != 0)
            return 1;
    }
    close(fd);
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "serve" && argc == 3) return serve(argv[2]);
    if (mode == "run" && argc == 5) return run(argv[2], std::atoi(argv[3]), std::atoi(argv[4]));
    if (mode == "image-bytes" && argc == 2) {
        long long total = 0;
        for (const image_entry &entry : firmware_images) total += entry.size;
        std::printf("%lld\n", total);
        return 0;
    }
    std::fprintf(stderr, "usage: floor_upgrade serve NAME | run NAME SMALL FLASHES | image-bytes\n");
    return 2;
}
