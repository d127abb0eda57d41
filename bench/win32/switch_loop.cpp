// Times switches against a bare durable replace in one run, interleaved: switch-loop [ROUNDS [ours|bare]];
// with a second argument only that one runs, for counting its system calls (WINEDEBUG=+server).
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "files.h"

namespace {

// The floor: what a click handler that replaces main.scm durably must do at the least.
bool bare_replace()
{
    HANDLE from = CreateFileW(L"Data\\variant.scm", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    HANDLE to = CreateFileW(L"Data\\.bare.tmp", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    char buffer[1 << 16];
    DWORD read = 0, written = 0;
    bool ok = from != INVALID_HANDLE_VALUE && to != INVALID_HANDLE_VALUE;
    // Testing ok first keeps an invalid handle out of ReadFile and stops the loop after a short
    // write. The 4096-byte file made in main takes one pass, then a read of 0 bytes ends the loop.
    while (ok && ReadFile(from, buffer, sizeof buffer, &read, nullptr) && read)
        ok = WriteFile(to, buffer, read, &written, nullptr) && written == read;
    // Flushed before the rename, so that main.scm does not come to name data that has yet to reach
    // the disk.
    ok = ok && FlushFileBuffers(to);
    CloseHandle(from);
    CloseHandle(to);
    if (!ok || !MoveFileExW(L"Data\\.bare.tmp", L"Data\\main.scm", MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return false;
    // Wine's MOVEFILE_WRITE_THROUGH flushes nothing: the folder is flushed as the switch flushes it.
    HANDLE folder = CreateFileW(L"Data", FILE_ADD_FILE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    ok = folder != INVALID_HANDLE_VALUE && FlushFileBuffers(folder);
    CloseHandle(folder);
    return ok;
}

// Takes a copy, so sorting leaves the caller's samples in order. The list must not be empty. An
// even count gives the upper of the two middle values: with 200 samples, index 100, the 101st
// smallest.
double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv)
{
    char* rounds_end = nullptr;
    const long rounds = argc > 1 ? std::strtol(argv[1], &rounds_end, 10) : 200;
    if ((argc > 1 && *rounds_end) || rounds < 1 || rounds > 1000000) {
        (void)std::fprintf(stderr, "usage: switch-loop [ROUNDS [ours|bare]]\n");
        return 2;
    }
    const std::string only = argc > 2 ? argv[2] : "";
    namespace fs = std::filesystem;
    // The process id keeps the folders of runs going on at the same time apart.
    const fs::path folder =
        fs::temp_directory_path() / ("pelorin-switch-loop-" + std::to_string(GetCurrentProcessId()));
    fs::create_directories(folder / "Data");
    // Both replaces name their files relative to the working folder, so this must come before the
    // first round.
    fs::current_path(folder);
    // Each stream is a temporary that closes at the end of its statement, so both files are
    // complete before the loop opens them.
    std::ofstream("Data/variant.scm", std::ios::binary) << std::string(4096, 'v');
    std::ofstream("Data/main.scm", std::ios::binary) << "old";

    std::vector<double> ours, bare;
    const std::string keep[] = {"Data\\variant.scm"};
    for (int i = 0; i < rounds; ++i) {
        for (int which = 0; which < 2; ++which) {
            // True selects replace_file. Round 0 runs replace_file and then the bare replace,
            // round 1 the reverse, so neither gains from a fixed place in the pair.
            const bool first = (i + which) % 2 == 0;  // alternate which one runs first
            if ((only == "ours" && !first) || (only == "bare" && first))
                continue;
            const auto start = std::chrono::steady_clock::now();
            bool ok =
                first ? platform::replace_file("Data\\variant.scm", "Data\\main.scm", keep).replaced() : bare_replace();
            const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
            const double ms = took.count();
            // Checked after the clock is read. One failure ends the run, since a failed replace
            // would give a time that means nothing.
            if (!ok) {
                (void)std::fprintf(stderr, "switch_loop: a replace failed\n");
                return 1;
            }
            (first ? ours : bare).push_back(ms);
        }
    }
    // Windows does not remove a folder that is a process's working folder, so the program steps
    // out of it first.
    fs::current_path(folder.parent_path());
    fs::remove_all(folder);
    // With only one kind run, the other list is empty and median would read past its end.
    if (!only.empty())
        return 0;
    std::printf("4 KiB switch, median of %ld: replace_file %.3f ms, bare durable replace %.3f ms, ratio %.3f\n", rounds,
                median(ours), median(bare), median(ours) / median(bare));
}
