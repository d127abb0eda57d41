// A fresh temporary folder per case, entered as the current folder and removed afterwards.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <set>
#include <string>

class ScratchFolder : public ::testing::Test {
protected:
    ~ScratchFolder() override { leave(); }

    // Replaces the current scratch folder, if any, with an empty one and enters it.
    void fresh_folder()
    {
        leave();
        namespace fs = std::filesystem;
        m_previous = fs::current_path();
        static int serial = 0;
        const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string name = test ? test->name() : "test";
        std::replace(name.begin(), name.end(), '/', '-');  // a parameterised test's name holds one
        m_folder = fs::temp_directory_path() /
                   ("pelorin-" + name + "-" + std::to_string(++serial) + "-" + std::to_string(std::random_device{}()));
        fs::create_directories(m_folder);
        fs::current_path(m_folder);
    }

    const std::filesystem::path& folder() const { return m_folder; }

    static void write_file(const std::filesystem::path& path, const std::string& bytes)
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        ASSERT_TRUE(out.good()) << "cannot write " << path;
    }

    // The file's bytes, or nullopt when it is absent or not a file.
    static std::optional<std::string> file_bytes(const std::filesystem::path& path)
    {
        if (!std::filesystem::is_regular_file(path))
            return std::nullopt;
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    static void make_read_only(const std::filesystem::path& path)
    {
        namespace fs = std::filesystem;
        fs::permissions(path, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                        fs::perm_options::remove);
    }

    // The names in Data, so that a case can see a temporary file left behind.
    static std::set<std::string> data_entries()
    {
        std::set<std::string> names;
        std::error_code error;
        for (const auto& entry : std::filesystem::directory_iterator("Data", error))
            names.insert(entry.path().filename().string());
        return names;
    }

private:
    void leave()
    {
        namespace fs = std::filesystem;
        if (m_folder.empty())
            return;
        std::error_code error;
        fs::current_path(m_previous, error);
        // Read-only files cannot be removed on Windows. Only files and folders are touched: adding
        // permissions through a link would change whatever it points at, a system device as well,
        // and under Wine changing a FIFO's opens it, which blocks.
        for (const auto& entry : fs::recursive_directory_iterator(m_folder, error)) {
            const auto type = entry.symlink_status(error).type();
            if (type == fs::file_type::regular || type == fs::file_type::directory)
                fs::permissions(entry.path(), fs::perms::owner_all, fs::perm_options::add, error);
        }
        fs::remove_all(m_folder, error);
        m_folder.clear();
    }

    std::filesystem::path m_folder, m_previous;
};
