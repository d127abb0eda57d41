// Windows' side of the replace: another program holding main.scm open, and Windows' own words.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>

#include <windows.h>

#include "files.h"
#include "scratch_folder.h"

namespace {

namespace fs = std::filesystem;

const std::string old_bytes = "(old)\n", new_bytes = "(new)\r\n";

class ReplaceWhileHeld : public ScratchFolder {
protected:
    void SetUp() override
    {
        fresh_folder();
        fs::create_directory("Data");
        write_file("Data/variant.scm", new_bytes);
        write_file("Data/main.scm", old_bytes);
    }

    // Opens main.scm as an editor that shares it with nobody would.
    static HANDLE hold_main()
    {
        return CreateFileW(L"Data\\main.scm", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    }

    static std::wstring temporary_file()
    {
        for (const auto& entry : fs::directory_iterator("Data"))
            if (entry.path().extension() == ".tmp")
                return entry.path().wstring();
        return {};
    }
};

TEST_F(ReplaceWhileHeld, HeldThroughoutIsReportedInWindowsWordsAndChangesNothing)
{
    HANDLE held = hold_main();
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    platform::ReplaceResult result = platform::replace_file("Data\\variant.scm", "Data\\main.scm");
    CloseHandle(held);

    EXPECT_EQ(result.error, platform::ReplaceError::system);
    wchar_t* expected = nullptr;
    FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                   nullptr, ERROR_SHARING_VIOLATION, 0, reinterpret_cast<wchar_t*>(&expected), 0, nullptr);
    ASSERT_NE(expected, nullptr);
    std::wstring words(expected);
    LocalFree(expected);
    EXPECT_NE(words.find_last_not_of(L"\r\n "), std::wstring::npos);
    words.erase(words.find_last_not_of(L"\r\n ") + 1);
    EXPECT_EQ(result.system_text, fs::path(words).string());
    EXPECT_EQ(result.system_text.find_first_of("\r\n"), std::string::npos);
    EXPECT_EQ(file_bytes("Data/main.scm"), old_bytes);
    EXPECT_EQ(data_entries(), (std::set<std::string>{"main.scm", "variant.scm"}));
}

TEST_F(ReplaceWhileHeld, ReleasedWhileTheMoveWaitsSucceeds)
{
    HANDLE held = hold_main();
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    std::atomic<bool> finished = false;
    // Lets go of main.scm once the copy is complete and closed, so the move has to wait for it.
    std::thread holder([&] {
        while (!finished) {
            std::wstring temp = temporary_file();
            if (!temp.empty()) {
                HANDLE probe = CreateFileW(temp.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
                if (probe != INVALID_HANDLE_VALUE) {
                    CloseHandle(probe);
                    break;
                }
            }
            Sleep(1);
        }
        CloseHandle(held);
    });
    platform::ReplaceResult result = platform::replace_file("Data\\variant.scm", "Data\\main.scm");
    finished = true;
    holder.join();

    EXPECT_TRUE(result.replaced()) << result.system_text;
    EXPECT_EQ(file_bytes("Data/main.scm"), new_bytes);
    EXPECT_EQ(data_entries(), (std::set<std::string>{"main.scm", "variant.scm"}));
}

TEST_F(ReplaceWhileHeld, ReadOnlyAttributeAloneProtectsMainScm)
{
    // Set with Windows' own call, so the case does not rest on how the library maps permissions.
    ASSERT_TRUE(SetFileAttributesW(L"Data\\main.scm", FILE_ATTRIBUTE_READONLY));
    platform::ReplaceResult result = platform::replace_file("Data\\variant.scm", "Data\\main.scm");
    SetFileAttributesW(L"Data\\main.scm", FILE_ATTRIBUTE_NORMAL);
    EXPECT_EQ(result.error, platform::ReplaceError::target_write_protected);
    EXPECT_EQ(file_bytes("Data/main.scm"), old_bytes);
    EXPECT_EQ(data_entries(), (std::set<std::string>{"main.scm", "variant.scm"}));
}

TEST(FileExistsOnWindows, BackslashesAndLetterCase)
{
    const fs::path folder = fs::temp_directory_path() / ("pelorin-exists-" + std::to_string(GetCurrentProcessId()));
    fs::create_directories(folder / "Data" / "folder.scm");
    std::ofstream(folder / "Data" / "file.scm") << "x";
    const struct {
        std::string path;
        bool exists;
    } cases[] = {
        {"Data\\file.scm", true},
        {"data\\FILE.SCM", true},  // Windows' names ignore letter case
        {"Data/file.scm", true},
        {"Data\\folder.scm", false},
        {"Data\\missing.scm", false},
        {"Missing\\file.scm", false},
    };
    const fs::path previous = fs::current_path();
    fs::current_path(folder);
    for (const auto& c : cases)
        EXPECT_EQ(FileExists(c.path), c.exists) << c.path;
    fs::current_path(previous);
    fs::remove_all(folder);
}

}  // namespace
