// What a disk may hold after a power cut, worked out from power-cut-fs's log of operations.
#pragma once

#include <algorithm>
#include <compare>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

// The order is the weakest POSIX leaves room for: a file's bytes and size are on disk only once the
// file is flushed (fsync, fdatasync); a name's making, renaming, linking or removal only once its
// folder is, and a name counts only while the folders above it are on disk too. Until then each
// name, each 4 KiB block of a file and each file's size holds, independently of all the others and
// in no order, its last flushed version or any it has had since. Owners, modes and times are not
// modelled, nor are hard links told from copies in a tree.
namespace power_cut {

using Ino = std::uint64_t;
inline constexpr Ino top = 1;
inline constexpr std::uint64_t block_size = 4096;

// One entry of a disk's tree: a folder, a file and its bytes, or a link and its text.
struct Entry {
    enum class Kind { folder, file, link } kind = Kind::folder;
    std::string bytes;
    auto operator<=>(const Entry&) const = default;
};
using Tree = std::map<std::string, Entry>;  // by path from the top: "Data/main.scm"

// A thing on disk that, at a cut, holds its last flushed version or any it has had since.
template <class T>
struct Versions {
    T durable{};
    T live{};
    std::vector<T> since;  // after each change since the last flush, in order

    void change(const T& value)
    {
        live = value;
        since.push_back(value);
    }
    void flush()
    {
        durable = live;
        since.clear();
    }
    // Each distinct one once, the flushed one first.
    std::vector<T> possible() const
    {
        std::vector<T> all{durable};
        for (const T& version : since)
            if (std::find(all.begin(), all.end(), version) == all.end())
                all.push_back(version);
        return all;
    }
    std::size_t live_index(const std::vector<T>& possible) const
    {
        return static_cast<std::size_t>(std::find(possible.begin(), possible.end(), live) - possible.begin());
    }
};

using Name = std::pair<Ino, std::string>;  // a folder and a name in it
using Block = std::pair<Ino, std::uint64_t>;

struct Node {
    Entry::Kind kind = Entry::Kind::file;
    std::string text;  // a link's
    Versions<std::uint64_t> size;
    std::map<std::uint64_t, Versions<std::string>> blocks;  // a block never written reads as zeros
};

// The file system as the operations so far left it, live and on disk.
struct State {
    std::map<Name, Versions<std::optional<Ino>>> names;
    std::map<Ino, Node> nodes;
};

struct Operation {
    std::string line;  // as logged, data cut short
    std::vector<std::string> words;
    std::string data;  // write: the bytes; symlink: the text
};

inline std::string from_hex(const std::string& hex)
{
    std::string bytes(hex.size() / 2, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<char>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
    return bytes;
}

inline void apply(State& state, const Operation& op)
{
    const auto& w = op.words;
    const auto number = [&](std::size_t i) { return static_cast<Ino>(std::stoull(w.at(i))); };
    const auto node = [&](std::size_t i) -> Node& { return state.nodes.at(number(i)); };
    const std::string& what = w.at(0);
    if (what == "mkdir" || what == "create" || what == "symlink") {
        Node made;
        made.kind = what == "mkdir" ? Entry::Kind::folder : what == "create" ? Entry::Kind::file : Entry::Kind::link;
        made.text = op.data;
        state.nodes[number(3)] = made;
        state.names[{number(1), w.at(2)}].change(number(3));
    } else if (what == "tmpfile") {
        state.nodes[number(2)] = Node{};
    } else if (what == "link") {
        state.names[{number(2), w.at(3)}].change(number(1));
    } else if (what == "unlink" || what == "rmdir") {
        state.names[{number(1), w.at(2)}].change(std::nullopt);
    } else if (what == "rename") {
        const std::optional<Ino> moved = state.names[{number(1), w.at(2)}].live;
        state.names[{number(1), w.at(2)}].change(std::nullopt);
        state.names[{number(3), w.at(4)}].change(moved);
    } else if (what == "write") {
        Node& file = node(1);
        const std::uint64_t offset = std::stoull(w.at(2)), end = offset + op.data.size();
        for (std::uint64_t at = offset; at < end;) {
            const std::uint64_t index = at / block_size, within = at % block_size;
            const std::uint64_t length = std::min(block_size - within, end - at);
            Versions<std::string>& block = file.blocks[index];
            if (block.live.empty())
                block.durable = block.live = std::string(block_size, '\0');
            std::string changed = block.live;
            changed.replace(within, length, op.data, at - offset, length);
            block.change(changed);
            at += length;
        }
        if (end > file.size.live)
            file.size.change(end);
    } else if (what == "truncate") {
        Node& file = node(1);
        const std::uint64_t size = std::stoull(w.at(2));
        for (auto& [index, block] : file.blocks) {
            const std::uint64_t start = index * block_size;
            if (start + block_size <= size || block.live.empty())
                continue;
            std::string cut = block.live;
            std::fill(cut.begin() + static_cast<std::ptrdiff_t>(size > start ? size - start : 0), cut.end(), '\0');
            if (cut != block.live)
                block.change(cut);
        }
        file.size.change(size);
    } else if (what == "fsync") {
        Node& file = node(1);
        file.size.flush();
        for (auto& [index, block] : file.blocks)
            block.flush();
    } else if (what == "fsyncdir") {
        for (auto& [name, versions] : state.names)
            if (name.first == number(1))
                versions.flush();
    } else if (what == "sync") {
        for (auto& [name, versions] : state.names)
            versions.flush();
        for (auto& [ino, file] : state.nodes) {
            file.size.flush();
            for (auto& [index, block] : file.blocks)
                block.flush();
        }
    } else if (what != "attr") {
        throw std::runtime_error("power-cut-fs logged what the model does not know: " + op.line);
    }
}

// The log of one mount: the copy of its source, then the operations on it.
class Log {
public:
    explicit Log(const std::filesystem::path& path)
    {
        std::ifstream in(path);
        bool copied_in = false;
        for (std::string line; std::getline(in, line);) {
            if (line.empty() || line[0] == '#')
                continue;
            Operation op;
            std::istringstream words(line);
            for (std::string word; words >> word;)
                op.words.push_back(word);
            if (op.words[0] == "write" || op.words[0] == "symlink") {
                op.data = from_hex(op.words.back());
                op.words.back().resize(std::min<std::size_t>(op.words.back().size(), 16));
            }
            for (const std::string& word : op.words)
                op.line += (op.line.empty() ? "" : " ") + word;
            (copied_in ? m_operations : m_copy_in).push_back(std::move(op));
            copied_in = copied_in || line == "sync";
        }
        if (!copied_in)
            throw std::runtime_error("power-cut-fs logged no end of its copy-in: " + path.string());
    }

    // The operations after the copy-in; a cut after the nth (from 1) leaves the first n done.
    std::size_t size() const { return m_operations.size(); }
    const Operation& operation(std::size_t n) const { return m_operations.at(n - 1); }
    const std::vector<Operation>& operations() const { return m_operations; }

    State replay(std::size_t cut) const
    {
        State state;
        state.nodes[top] = Node{Entry::Kind::folder, {}, {}, {}};
        for (const Operation& op : m_copy_in)
            apply(state, op);
        for (std::size_t n = 0; n < cut; ++n)
            apply(state, m_operations[n]);
        return state;
    }

private:
    std::vector<Operation> m_copy_in, m_operations;
};

// The disks one cut allows: one choice of version for each name, block and size.
class Cut {
public:
    explicit Cut(State state) : m_state(std::move(state))
    {
        for (const auto& [name, versions] : m_state.names) {
            m_names.emplace_back(name, versions.possible());
            m_live.push_back(versions.live_index(m_names.back().second));
        }
        for (const auto& [ino, node] : m_state.nodes) {
            m_sizes.emplace_back(ino, node.size.possible());
            m_live.push_back(node.size.live_index(m_sizes.back().second));
        }
        for (const auto& [ino, node] : m_state.nodes)
            for (const auto& [index, block] : node.blocks) {
                m_blocks.emplace_back(Block{ino, index}, block.possible());
                m_live.push_back(block.live_index(m_blocks.back().second));
            }
        for (const auto& [name, possible] : m_names)
            m_radix.push_back(possible.size());
        for (const auto& [ino, possible] : m_sizes)
            m_radix.push_back(possible.size());
        for (const auto& [block, possible] : m_blocks)
            m_radix.push_back(possible.size());
    }

    // How many disks this cut allows, counted up to limit + 1.
    std::uint64_t count(std::uint64_t limit) const
    {
        std::uint64_t total = 1;
        for (std::size_t options : m_radix)
            total = std::min(total * options, limit + 1);
        return total;
    }

    // Calls visit with every disk where they are at most limit, else with limit of them: the one
    // of the last flushes, the live one, and others drawn from a generator seeded with seed.
    template <class Visit>
    void each_disk(std::uint64_t limit, std::uint64_t seed, Visit visit) const
    {
        std::vector<std::size_t> choice(m_radix.size(), 0);
        if (count(limit) <= limit) {
            for (;;) {
                visit(disk(choice));
                std::size_t i = 0;
                for (; i < choice.size() && ++choice[i] == m_radix[i]; ++i)
                    choice[i] = 0;
                if (i == choice.size())
                    return;
            }
        }
        visit(disk(choice));
        visit(disk(m_live));
        std::mt19937_64 draw(seed);
        for (std::uint64_t n = 2; n < limit; ++n) {
            for (std::size_t i = 0; i < choice.size(); ++i)
                choice[i] = static_cast<std::size_t>(draw() % m_radix[i]);
            visit(disk(choice));
        }
    }

    // The tree a choice leaves reachable from the top.
    Tree disk(const std::vector<std::size_t>& choice) const
    {
        std::map<Name, std::optional<Ino>> names;
        std::map<Ino, std::uint64_t> sizes;
        std::map<Block, const std::string*> blocks;
        std::size_t i = 0;
        for (const auto& [name, possible] : m_names)
            names[name] = possible[choice[i++]];
        for (const auto& [ino, possible] : m_sizes)
            sizes[ino] = possible[choice[i++]];
        for (const auto& [block, possible] : m_blocks)
            blocks[block] = &possible[choice[i++]];
        Tree tree;
        std::set<Ino> entered;
        enter(top, "", names, sizes, blocks, tree, entered);
        return tree;
    }

private:
    void enter(Ino folder, const std::string& path, const std::map<Name, std::optional<Ino>>& names,
               const std::map<Ino, std::uint64_t>& sizes, const std::map<Block, const std::string*>& blocks, Tree& tree,
               std::set<Ino>& entered) const
    {
        if (!entered.insert(folder).second)
            return;
        for (auto it = names.lower_bound({folder, ""}); it != names.end() && it->first.first == folder; ++it) {
            if (!it->second)
                continue;
            const Node& node = m_state.nodes.at(*it->second);
            const std::string inner = path.empty() ? it->first.second : path + "/" + it->first.second;
            Entry& entry = tree[inner];
            entry.kind = node.kind;
            if (node.kind == Entry::Kind::folder) {
                enter(*it->second, inner, names, sizes, blocks, tree, entered);
            } else if (node.kind == Entry::Kind::link) {
                entry.bytes = node.text;
            } else {
                entry.bytes.assign(sizes.at(*it->second), '\0');
                for (std::uint64_t at = 0; at < entry.bytes.size(); at += block_size) {
                    const auto block = blocks.find({*it->second, at / block_size});
                    if (block != blocks.end())
                        entry.bytes.replace(at, std::min(block_size, entry.bytes.size() - at),
                                            block->second->substr(0, entry.bytes.size() - at));
                }
            }
        }
    }

    State m_state;
    std::vector<std::pair<Name, std::vector<std::optional<Ino>>>> m_names;
    std::vector<std::pair<Ino, std::vector<std::uint64_t>>> m_sizes;
    std::vector<std::pair<Block, std::vector<std::string>>> m_blocks;
    std::vector<std::size_t> m_radix;
    std::vector<std::size_t> m_live;  // the choice that gives the live view
};

}  // namespace power_cut
