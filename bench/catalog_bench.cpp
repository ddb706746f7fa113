// Catalog at scale: builds one job of ROWS found files (default 1,000,000) and measures, against a
// peer in the same run,
//   - inserts in 1000-row transactions against the same SQL run by the sqlite3 shell;
//   - a page of 200 (plain, with a category, with a one-word and a three-word search) and the
//     summary (plain and with both searches) against hand-written SQL for the same rows; pages
//     also against the same SQL taking every value out of its rows, which a page must do. Each
//     page or summary and its peers take turns round by round, and each ratio is the median of the
//     rounds';
//   - deleting the job while another command lists the jobs, pages a second job and writes to it
//     every few milliseconds: the longest that command waits, against the same job deleted by one
//     statement, the whole of which another command would wait for (goal: under 100 ms).
// Usage: catalog_bench [ROWS] [DIRECTORY] [deletion]
// A DIRECTORY that already holds the catalog of an earlier run is measured again as it is, so that
// it can be run several times without building the rows each time; ROWS must then be the number of
// rows it holds. The deletion runs on copies of the catalogs, which stay as they were. With
// "deletion" only the deletion is measured.
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/process.hpp"
#include "base/sync.hpp"
#include "domain/catalog/catalog.hpp"

namespace cat = oskavel_desktop::catalog;
namespace models = oskavel_core::found_files::models;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kJob = "scan-bench";
const char* kFolders[] = {"Photos", "Documents", "Music", "Projects", "Desktop",
                          "Downloads", "Archive", "Videos", "Backups", "Shared"};
const char* kWords[] = {"holiday", "invoice", "report", "beach", "family", "budget", "draft", "meeting"};
const char* kExtensions[] = {"jpg", "pdf", "mp3", "docx", "mov", "zip", "cr2", "psd"};
const char* kKinds[] = {"still-image", "document", "audio", "document", "video", "archive", "raw-image", "project"};

models::RecoveryItem make_item(std::uint64_t i) {
    models::RecoveryItem item;
    const std::size_t w = i % 8;
    const std::size_t f = (i / 8) % 10;
    const std::uint64_t year = 2015 + (i / 80) % 10;
    item.id = "file-" + std::to_string(1'000'000'000'000ULL + i);
    item.extension = kExtensions[w];
    item.display_name = std::string(kWords[(i / 800) % 8]) + "-" + std::to_string(i) + "." + *item.extension;
    item.source_path = std::string("/Volumes/Data/") + kFolders[f] + "/" + std::to_string(year) + "/" + item.display_name;
    item.format_id = *item.extension;
    item.format_name = std::string(kExtensions[w]) + " file";
    item.kind = kKinds[w];
    item.size = 1000 + i % 5000;
    item.modified_unix_ms = 1'600'000'000'000ULL + i;
    item.confidence = static_cast<models::Confidence>(i % 3);
    item.origin = i % 7 < 4 ? models::RecoveryOrigin::Carved : models::RecoveryOrigin::ExistingFile;
    item.preview_kind = models::PreviewKind::Image;
    item.recoverable = i % 10 != 0;
    item.evidence = {"signature matched at offset 0", "extension agrees"};
    return item;
}

std::string quote(const std::string& text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'') out += '\'';
        out += c;
    }
    return out + "'";
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// The directory the bench made for itself, removed when a check fails: its catalogs run to a gigabyte.
std::string made_dir;

void check(bool ok, const std::string& what) {
    if (!ok) {
        std::fprintf(stderr, "catalog_bench: %s\n", what.c_str());
        if (!made_dir.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(made_dir, ignored);
        }
        std::exit(1);
    }
}

// Median milliseconds of `runs` calls.
double median_ms(int runs, const std::function<void()>& call) {
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
        const auto start = Clock::now();
        call();
        times.push_back(seconds_since(start) * 1000);
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

double median_of(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Runs `calls` in turn, round by round and in a changing order, so that other work on the machine
// falls on all of them alike. Gives each call's median milliseconds and the median of the rounds'
// ratios of the first call to each of the others.
struct Alternated {
    std::vector<double> ms;
    std::vector<double> ratios;  // ratios[i - 1]: calls[0] against calls[i]
};
Alternated alternate(const std::vector<std::function<void()>>& calls, int rounds, int calls_per_round) {
    const std::size_t n = calls.size();
    std::vector<std::vector<double>> times(n), ratios(n - 1);
    for (int round = 0; round < rounds; ++round) {
        std::vector<double> round_ms(n);
        for (std::size_t turn = 0; turn < n; ++turn) {
            const std::size_t which = (round + turn) % n;
            round_ms[which] = median_ms(calls_per_round, calls[which]);
            times[which].push_back(round_ms[which]);
        }
        for (std::size_t i = 1; i < n; ++i) ratios[i - 1].push_back(round_ms[0] / round_ms[i]);
    }
    Alternated result;
    for (auto& t : times) result.ms.push_back(median_of(std::move(t)));
    for (auto& r : ratios) result.ratios.push_back(median_of(std::move(r)));
    return result;
}

// A hand-written statement prepared afresh, as a one-off query is, with its texts bound in order.
sqlite3_stmt* prepare_peer(sqlite3* db, const std::string& sql, const std::vector<std::string>& texts) {
    sqlite3_stmt* statement = nullptr;
    check(sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK, sqlite3_errmsg(db));
    for (std::size_t i = 0; i < texts.size(); ++i) {
        sqlite3_bind_text(statement, static_cast<int>(i + 1), texts[i].c_str(), -1, SQLITE_TRANSIENT);
    }
    return statement;
}

// A hand-written query on a plain connection; returns the rows read. With `read_columns` it also
// takes every value out of every row, as a page must to hand the rows on; without, it only steps.
std::uint64_t run_sql(sqlite3* db, const std::string& sql, const std::vector<std::string>& texts,
                      bool read_columns = false) {
    sqlite3_stmt* statement = prepare_peer(db, sql, texts);
    std::uint64_t rows = 0;
    std::uint64_t bytes = 0;
    int status;
    while ((status = sqlite3_step(statement)) == SQLITE_ROW) {
        ++rows;
        if (!read_columns) continue;
        for (int column = 0; column < sqlite3_column_count(statement); ++column) {
            if (sqlite3_column_type(statement, column) == SQLITE_TEXT) {
                const unsigned char* text = sqlite3_column_text(statement, column);
                const int size = sqlite3_column_bytes(statement, column);
                bytes += static_cast<std::uint64_t>(size) + (size > 0 ? text[0] : 0);
            } else {
                bytes += static_cast<std::uint64_t>(sqlite3_column_int64(statement, column));
            }
        }
    }
    check(status == SQLITE_DONE, sqlite3_errmsg(db));
    check(!read_columns || rows == 0 || bytes != 0, "no values read");
    sqlite3_finalize(statement);
    return rows;
}

// Pages and summaries against hand-written SQL on a plain connection to the same file.
void measure_queries(cat::Catalog& catalog, const std::string& ours_path, std::uint64_t rows) {
    sqlite3* peer = nullptr;
    check(sqlite3_open_v2(ours_path.c_str(), &peer, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK, "open peer");
    const std::string columns =
        "r.row_id, r.item_id, r.source_path, r.display_name, r.extension, r.format_id, r.format_name, r.category, "
        "r.size, r.modified_unix_ms, r.confidence, r.origin, r.preview_kind, r.recoverable, r.evidence_json, "
        "r.recovery_state, r.recovery_error, r.recovery_destination_path, r.recovery_attempts, "
        "r.recovery_claimed_at_ms";
    // A cursor in the middle of the job, where paging usually stands.
    const std::string middle = std::to_string(rows / 2);

    struct Case {
        const char* name;
        cat::ResultFilter filter;
        std::string peer_sql;
        std::vector<std::string> peer_texts;
        double goal_ms;
    };
    const std::string one_word = "holiday";
    const std::string three_words = "photos 2023 holi";
    const std::string fts_one = *cat::build_fts_query(one_word);
    const std::string fts_three = *cat::build_fts_query(three_words);
    std::vector<Case> pages{
        {"page, default filter", cat::ResultFilter{}, "SELECT " + columns + " FROM results r WHERE r.job_id = ?1 AND r.row_id > ?2 AND "
                                     "r.origin != 'existing_file' ORDER BY r.row_id LIMIT 201",
         {kJob, middle}, 5},
        {"page, category", [] { cat::ResultFilter f; f.category = "document"; return f; }(),
         "SELECT " + columns + " FROM results r WHERE r.job_id = ?1 AND r.row_id > ?2 AND r.origin != "
                               "'existing_file' AND r.category = 'document' ORDER BY r.row_id LIMIT 201",
         {kJob, middle}, 5},
        {"page, one-word search", [&] { cat::ResultFilter f; f.search = one_word; return f; }(),
         "SELECT " + columns + " FROM result_search s CROSS JOIN results r ON r.row_id = s.rowid WHERE "
                               "result_search MATCH ?3 AND s.rowid > ?2 AND r.job_id = ?1 AND r.origin != "
                               "'existing_file' ORDER BY s.rowid LIMIT 201",
         {kJob, middle, fts_one}, 50},
        {"page, three-word search", [&] { cat::ResultFilter f; f.search = three_words; return f; }(),
         "SELECT " + columns + " FROM result_search s CROSS JOIN results r ON r.row_id = s.rowid WHERE "
                               "result_search MATCH ?3 AND s.rowid > ?2 AND r.job_id = ?1 AND r.origin != "
                               "'existing_file' ORDER BY s.rowid LIMIT 201",
         {kJob, middle, fts_three}, 50},
    };
    // The peer steps through the rows; "reading" is the same peer also taking every value out.
    // The three take turns, and each ratio is the median of the rounds' own ratios.
    std::printf("%-28s %10s %10s %7s %8s %10s %7s\n", "query", "catalog ms", "peer ms", "ratio", "goal ms",
                "reading ms", "ratio");
    for (const Case& c : pages) {
        std::uint64_t ours_rows = 0, peer_rows = 0;
        auto ours_call = [&] {
            auto page = catalog.page_results(kJob, c.filter, {std::stoull(middle)}, 200);
            check(page.has_value(), page ? "" : page.error().to_string());
            ours_rows = page->results.size() + (page->has_more ? 1 : 0);
        };
        auto peer_call = [&] { peer_rows = run_sql(peer, c.peer_sql, c.peer_texts); };
        auto reading_call = [&] { run_sql(peer, c.peer_sql, c.peer_texts, true); };
        const Alternated measured = alternate({ours_call, peer_call, reading_call}, 41, 5);
        check(ours_rows == peer_rows, std::string(c.name) + ": row counts differ");
        std::printf("%-28s %10.2f %10.2f %7.2f %8.0f %10.2f %7.2f\n", c.name, measured.ms[0], measured.ms[1],
                    measured.ratios[0], c.goal_ms, measured.ms[2], measured.ratios[1]);
    }

    std::vector<Case> summaries{
        {"summary, default filter", cat::ResultFilter{},
         "SELECT count(*), sum(r.recoverable = 1), sum(r.size) FROM results r WHERE r.job_id = ?1 AND r.origin != "
         "'existing_file'",
         {kJob}, 1000},
        {"summary, one-word search", [&] { cat::ResultFilter f; f.search = one_word; return f; }(),
         "SELECT count(*), sum(r.recoverable = 1), sum(r.size) FROM result_search s CROSS JOIN results r ON "
         "r.row_id = s.rowid WHERE result_search MATCH ?2 AND r.job_id = ?1 AND r.origin != 'existing_file'",
         {kJob, fts_one}, 1000},
        {"summary, three-word search", [&] { cat::ResultFilter f; f.search = three_words; return f; }(),
         "SELECT count(*), sum(r.recoverable = 1), sum(r.size) FROM result_search s CROSS JOIN results r ON "
         "r.row_id = s.rowid WHERE result_search MATCH ?2 AND r.job_id = ?1 AND r.origin != 'existing_file'",
         {kJob, fts_three}, 1000},
    };
    // A summary and its peer take turns as pages do, in fewer rounds: a summary counts the whole job.
    for (const Case& c : summaries) {
        std::array<std::uint64_t, 3> ours{}, theirs{};
        auto ours_call = [&] {
            auto summary = catalog.summarize_results(kJob, c.filter);
            check(summary.has_value(), summary ? "" : summary.error().to_string());
            ours = {summary->item_count, summary->recoverable_count, summary->total_bytes};
        };
        auto peer_call = [&] {
            sqlite3_stmt* statement = prepare_peer(peer, c.peer_sql, c.peer_texts);
            check(sqlite3_step(statement) == SQLITE_ROW, sqlite3_errmsg(peer));
            for (int i = 0; i < 3; ++i) theirs[i] = static_cast<std::uint64_t>(sqlite3_column_int64(statement, i));
            sqlite3_finalize(statement);
        };
        const Alternated measured = alternate({ours_call, peer_call}, 9, 3);
        check(ours == theirs, std::string(c.name) + ": totals differ");
        std::printf("%-28s %10.2f %10.2f %7.2f %8.0f   (%llu rows)\n", c.name, measured.ms[0], measured.ms[1],
                    measured.ratios[0], c.goal_ms, static_cast<unsigned long long>(ours[0]));
    }
    sqlite3_close_v2(peer);
}

// The job deleted as the delete command does it, while another command (the job list, a page of a
// second job and a small write, what a window shows and a scan stores meanwhile) takes the catalog
// every 5 ms. Its wait is the whole turn, from asking for the catalog to its write committed: a
// reader never waits for the deletion's transactions, a writer waits for the one under way. Against
// the same job deleted in one statement in the sqlite3 shell's copy, which holds the catalog for all
// of it. Both run on copies of the files, which stay as they were for the next run.
void measure_deletion(const std::string& dir, std::uint64_t rows) {
    const std::string ours_path = dir + "/deletion-ours.sqlite3";
    const std::string shell_path = dir + "/deletion-shell.sqlite3";
    // A run that stopped half-way leaves its copies' logs, which SQLite would read into the new ones.
    auto remove_copies = [&] {
        for (const std::string& path : {ours_path, shell_path}) {
            for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path + suffix);
        }
    };
    remove_copies();
    for (const auto& [from, to] : {std::pair{dir + "/ours.sqlite3", ours_path}, {dir + "/shell.sqlite3", shell_path}}) {
        std::error_code error;
        std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing, error);
        check(!error, "copy " + from + " for the deletion: " + error.message());
    }
    auto opened = cat::Catalog::open(ours_path);
    check(opened.has_value(), "open the copy");
    constexpr const char* kOther = "scan-bench-other";
    check(opened->create_job({kOther, "/Volumes/Other", "folder"}).has_value(), "create the other job");
    std::vector<models::RecoveryItem> others;
    for (std::uint64_t i = 0; i < 1000; ++i) others.push_back(make_item(i));
    check(opened->insert_items(kOther, others).has_value(), "fill the other job");
    oskavel_core::base::sync::Mutex<cat::Catalog> guarded(std::move(*opened));

    {
        auto held = guarded.lock();
        check(held.has_value(), "lock");
        auto hidden = (*held)->hide_job_for_deletion(kJob);
        check(hidden && *hidden, "hide the job");
    }
    std::atomic<bool> deleted{false};
    const auto start = Clock::now();
    double delete_seconds = 0;
    std::thread deleter([&] {
        cat::finish_job_deletion(guarded, kJob);
        delete_seconds = seconds_since(start);
        deleted = true;
    });
    std::vector<double> waits, writes;
    while (!deleted) {
        const auto asked = Clock::now();
        {
            auto held = guarded.lock();
            check(held.has_value(), "lock");
            auto listed = (*held)->list_jobs(20);
            check(listed && listed->size() == 1, "the job list during the deletion");
            auto page = (*held)->page_results(kOther, cat::ResultFilter{}, {0}, 200);
            check(page.has_value(), page ? "" : page.error().to_string());
            const auto writing = Clock::now();
            check((*held)->update_progress(kOther, waits.size(), 0, 0).has_value(), "a write during the deletion");
            writes.push_back(seconds_since(writing) * 1000);
        }
        waits.push_back(seconds_since(asked) * 1000);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    deleter.join();
    {
        auto held = guarded.lock();
        check(held.has_value(), "lock");
        auto left = (*held)->jobs_being_deleted();
        check(left && left->empty(), "the job was not deleted");
    }
    auto percentile = [](std::vector<double>& values, int which) {
        std::sort(values.begin(), values.end());
        return values[std::min(values.size() - 1, values.size() * which / 100)];
    };

    sqlite3* shell = nullptr;
    check(sqlite3_open_v2(shell_path.c_str(), &shell, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK, "open peer");
    check(sqlite3_exec(shell, "PRAGMA foreign_keys = ON", nullptr, nullptr, nullptr) == SQLITE_OK, "peer pragma");
    const auto peer_start = Clock::now();
    run_sql(shell, "DELETE FROM jobs WHERE id = ?1", {kJob});
    const double peer_seconds = seconds_since(peer_start);
    sqlite3_close_v2(shell);
    remove_copies();

    // A deletion can end before the other command's first turn: then it kept nobody waiting.
    if (waits.empty()) {
        std::printf("deletion of %llu rows: in batches %.1f s, over before the other command's first turn (no "
                    "wait); one statement %.1f s, all of it a wait for other commands\n",
                    static_cast<unsigned long long>(rows), delete_seconds, peer_seconds);
        return;
    }
    std::printf("deletion of %llu rows: in batches %.1f s, other command's longest wait %.1f ms (99th percentile "
                "%.1f ms, %zu turns; goal < 100 ms), of which its write %.1f ms; one statement %.1f s, all of it a "
                "wait for other commands (ratio of waits %.4f)\n",
                static_cast<unsigned long long>(rows), delete_seconds, percentile(waits, 100), percentile(waits, 99),
                waits.size(), percentile(writes, 100), peer_seconds, percentile(waits, 100) / 1000 / peer_seconds);
}

}  // namespace

int main(int argc, char** argv) {
    // A line at a time: a run takes minutes, and its output often goes to a file.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const std::uint64_t rows = argc > 1 ? std::stoull(argv[1]) : 1'000'000;
    std::string dir = argc > 2 ? argv[2] : "";
    const bool deletion_only = argc > 3 && std::string_view(argv[3]) == "deletion";
    check(argc <= 3 || deletion_only, std::string("unknown measurement ") + argv[argc - 1] + ": only \"deletion\" can be chosen");
    if (dir.empty()) {
        std::string pattern = (std::filesystem::temp_directory_path() / "oskavel-catalog-bench-XXXXXX").string();
        check(::mkdtemp(pattern.data()) != nullptr, "mkdtemp");
        dir = pattern;
        made_dir = dir;
    }
    const std::string ours_path = dir + "/ours.sqlite3";
    const std::string shell_path = dir + "/shell.sqlite3";
    std::printf("catalog benchmark: %llu rows in %s\n", static_cast<unsigned long long>(rows), dir.c_str());
    const bool reuse = std::filesystem::exists(ours_path);
    auto opened = cat::Catalog::open(ours_path);
    check(opened.has_value(), "open");
    cat::Catalog& catalog = *opened;
    if (reuse) {
        // The cursor in the middle and the figures are for ROWS rows: a catalog built with another
        // count would be measured as if it held what it does not.
        auto job = catalog.get_job(kJob);
        check(job.has_value(), job ? "" : "reading the earlier run's job: " + job.error().to_string());
        check(job->has_value(), ours_path + " holds no job \"" + kJob + "\": it is not the catalog of an earlier run");
        const std::uint64_t stored = (*job)->item_count;
        check(stored == rows, ours_path + " holds " + std::to_string(stored) + " rows, not the " + std::to_string(rows) +
                                  " asked for: run again with ROWS " + std::to_string(stored) + " or another DIRECTORY");
        std::printf("inserts: not measured (the catalog of an earlier run)\n");
    } else {
        check(catalog.create_job({kJob, "/Volumes/Data", "folder"}).has_value(), "create job");
        std::vector<models::RecoveryItem> batch;
        double insert_seconds = 0;
        for (std::uint64_t start = 0; start < rows; start += 1000) {
            batch.clear();
            for (std::uint64_t i = start; i < std::min(rows, start + 1000); ++i) batch.push_back(make_item(i));
            const auto begin = Clock::now();
            auto inserted = catalog.insert_items(kJob, batch);
            insert_seconds += seconds_since(begin);
            check(inserted.has_value(), inserted ? "" : inserted.error().to_string());
        }

        // --- the same statements through the sqlite3 shell, on a fresh catalog file
        {
            auto fresh = cat::Catalog::open(shell_path);
            check(fresh.has_value(), "open shell catalog");
            check(fresh->create_job({kJob, "/Volumes/Data", "folder"}).has_value(), "create shell job");
        }
        const std::string script_path = dir + "/inserts.sql";
        {
            std::ofstream script(script_path);
            script << "PRAGMA foreign_keys = ON;PRAGMA temp_store = MEMORY;PRAGMA synchronous = NORMAL;"
                      "PRAGMA wal_autocheckpoint = 1000;\n";
            for (std::uint64_t start = 0; start < rows; start += 1000) {
                script << "BEGIN IMMEDIATE;\nSELECT item_count, recoverable_count, total_bytes FROM jobs WHERE id = '"
                       << kJob << "';\n";
                std::uint64_t count = 0, recoverable = 0, bytes = 0;
                for (std::uint64_t i = start; i < std::min(rows, start + 1000); ++i) {
                    const auto item = make_item(i);
                    std::string evidence = "[";
                    for (std::size_t e = 0; e < item.evidence.size(); ++e) {
                        evidence += (e ? ",\"" : "\"") + item.evidence[e] + "\"";
                    }
                    evidence += "]";
                    script << "INSERT INTO results (job_id, item_id, source_path, display_name, extension, format_id, "
                              "format_name, category, size, modified_unix_ms, confidence, origin, preview_kind, "
                              "recoverable, evidence_json) VALUES ("
                           << quote(kJob) << "," << quote(item.id) << "," << quote(item.source_path) << ","
                           << quote(item.display_name) << "," << quote(*item.extension) << "," << quote(*item.format_id)
                           << "," << quote(item.format_name) << "," << quote(item.kind) << "," << item.size << ","
                           << *item.modified_unix_ms << "," << quote(std::string(cat::database_value(item.confidence)))
                           << "," << quote(std::string(cat::database_value(item.origin))) << ","
                           << quote(std::string(cat::database_value(item.preview_kind))) << ","
                           << (item.recoverable ? 1 : 0) << "," << quote(evidence)
                           << ") ON CONFLICT(job_id, item_id) DO NOTHING;\n";
                    ++count;
                    recoverable += item.recoverable ? 1 : 0;
                    bytes += item.size;
                }
                script << "UPDATE jobs SET item_count = item_count + " << count
                       << ", recoverable_count = recoverable_count + " << recoverable
                       << ", total_bytes = total_bytes + " << bytes << ", updated_at_ms = 1 WHERE id = '" << kJob
                       << "';\nCOMMIT;\n";
            }
        }
        oskavel_core::base::process::Command shell;
        shell.program = "/usr/bin/sqlite3";
        shell.args = {shell_path, ".read " + script_path};
        shell.stdout_target = oskavel_core::base::process::NullDevice{};
        const auto shell_start = Clock::now();
        auto ran = oskavel_core::base::process::run(std::move(shell));
        const double shell_seconds = seconds_since(shell_start);
        check(ran && ran->status.success(), ran ? ran->stderr_bytes : ran.error().text());
        std::filesystem::remove(script_path);

        const double ours_rate = rows / insert_seconds;
        const double shell_rate = rows / shell_seconds;
        std::printf("inserts: catalog %.0f rows/s, sqlite3 shell %.0f rows/s, ratio %.2f (goal >= 0.90)\n", ours_rate,
                    shell_rate, ours_rate / shell_rate);
    }

    if (!deletion_only) measure_queries(catalog, ours_path, rows);

    // Closed, its log folded into the file, before the deletion copies it.
    { cat::Catalog closed = std::move(catalog); }
    measure_deletion(dir, rows);
    if (argc <= 2) std::filesystem::remove_all(dir);
    return 0;
}
