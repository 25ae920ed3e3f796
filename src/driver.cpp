// driver.cpp: the command driver: checks the command line, draws the console
// window, walks the archive's members for each command and completes the rewrite.
#include <sys/stat.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "console.h"
#include "decoder.h"
#include "display.h"
#include "errout.h"
#include "exits.h"
#include "extract_workers.h"
#include "files.h"
#include "ku.h"
#include "name_args.h"
#include "names.h"
#include "pipeline.h"
#include "print_workers.h"
#include "replace.h"

namespace ku {

namespace {

const char usage[] =
    "ku -- compression archiver\n"
    "Usage: ku a|r|x|d|p|l archive [file ...]\n"
    "   or: ku a|r|x|d|p|l archive wildarg\n"
    "Commands:\n"
    "   a: Add files to archive (replace if present)\n"
    "   x: Extract files from archive\n"
    "   r: Replace file if present\n"
    "   d: Delete files from archive\n"
    "   p: Print files on standard output\n"
    "   l: List contents of archive\n"
    "If no files are named, all files in archive are processed,\n"
    "   except for commands 'a' and 'd'.\n";

const char version[] = "ku " KU_VERSION "\n";

constexpr int SCRBUF_SIZE = 4096;

// The saved screen rectangle (kept at namespace scope so that it stays
// reachable until the program ends, whichever way it ends).
uint8_t* scrbuf;

// Whether the temporary archive is made and not yet in the archive's place.
bool temp_pending;
bool exit_registered;

void draw_window() {
    gettext(9, 4, 72, 22, scrbuf);
    textcolor(15);
    textbackground(0);
    for (int x = 10; x <= 72; x++) {
        gotoxy(x, 22);
        putch(' ');
    }
    for (int y = 5; y <= 21; y++) {
        gotoxy(72, y);
        putch(' ');
    }
    window(9, 4, 71, 21);
    textcolor(15);
    textbackground(5);
    clrscr();
    window(10, 5, 70, 20);
}

// Command a's name arguments as typed (before they are upper-cased): a file to
// add is opened by this spelling first. One block of their bytes, each ended
// by a 0 byte, rather than a string apiece: thousands of names are kept small.
class TypedNames {
public:
    void assign(char** first, char** last) {
        size_t bytes = 0;
        for (char** p = first; p != last; p++) bytes += strlen(*p) + 1;
        text.clear();
        text.reserve(bytes);
        at.clear();
        at.reserve(static_cast<size_t>(last - first));
        for (char** p = first; p != last; p++) {
            at.push_back(static_cast<uint32_t>(text.size()));
            text.append(*p, strlen(*p) + 1);
        }
    }
    const char* operator[](size_t i) const { return text.data() + at[i]; }
    size_t size() const { return at.size(); }

private:
    std::string text;
    std::vector<uint32_t> at;  // where each name begins in text (a command line is far shorter)
};

// Whether two spellings typed for one member name open the same file (the same
// device and inode). One that cannot be opened is another file.
bool same_file(const char* typed_a, const char* typed_b, const char* name) REQUIRES(opening_mu) {
    if (strcmp(typed_a, typed_b) == 0) return true;
    FILE* a = open_to_add(typed_a, name);
    FILE* b = open_to_add(typed_b, name);
    struct stat sa, sb;
    const bool same = a != nullptr && b != nullptr && fstat(fileno(a), &sa) == 0 && fstat(fileno(b), &sb) == 0 &&
                      sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
    if (a != nullptr) fclose(a);
    if (b != nullptr) fclose(b);
    return same;
}

// A path's folder (its device and inode) and its last component upper-cased:
// the place a file is made at, however the path is spelled.
struct Place {
    dev_t dev = 0;
    ino_t ino = 0;
    std::string last;
    bool known = false;
};
Place place_of(const char* name) {
    const std::string path = resolve_name(map_name(name), false);
    Place p;
    struct stat st;
    p.known = stat(folder_of(path).c_str(), &st) == 0;
    p.dev = st.st_dev;
    p.ino = st.st_ino;
    p.last = upper_name(path.substr(path.rfind('/') + 1).c_str());
    return p;
}

// Whether the file a name argument names is the archive being written: the
// file the archive was opened as (the same device and inode), or, when there
// was no archive yet, the archive's place (the same folder, and the same last
// name ignoring ASCII case, as the archive is looked up).
bool is_the_archive(const char* typed, const std::string& arcfilename) REQUIRES(opening_mu) {
    if (arcfile == nullptr) {
        const Place a = place_of(typed), b = place_of(arcfilename.c_str());
        return a.known && b.known && a.dev == b.dev && a.ino == b.ino && a.last == b.last;
    }
    FILE* f = open_to_add(typed, nullptr);
    struct stat st;
    const bool same = f != nullptr && fstat(fileno(f), &st) == 0 && is_archive_being_read(st);
    if (f != nullptr) fclose(f);
    return same;
}

// Whether a member may bear the name: the header holds it, and extraction
// makes it (not empty, no drive part, no ".." part).
bool storable(const char* name) { return strlen(name) <= NAME_MAX_LEN && member_name_safe(name); }

// What the adding pass does with one name argument.
enum class Plan { leave_out, kuh_name, same_name, refused, add };

// Command a's decisions on its name arguments, in their order. An argument
// that is not added is emptied (it must match no member), so a repeat counts
// only against an earlier argument of the same name that was added: of the
// arguments of one name at most one is added, and the others are decided after
// it, while it still stands in argv.
class AddingPlan {
public:
    AddingPlan(char** argv, const TypedNames& typed, const std::string& arcfilename)
        : args(argv + 3),
          typed_(typed),
          archive(arcfilename),
          ready_after(typed.size(), 0),
          first(typed.size()),
          added(typed.size(), NONE) {
        // The arguments sorted by name, those of one name in their order.
        std::vector<size_t> order(typed.size());
        for (size_t i = 0; i < order.size(); i++) order[i] = i;
        // (Names a shell expanded mostly come in order already.)
        const auto by_name = [this](size_t a, size_t b) { return strcmp(args[a], args[b]) < 0; };
        if (!std::is_sorted(order.begin(), order.end(), by_name)) std::stable_sort(order.begin(), order.end(), by_name);
        for (size_t k = 0; k < order.size(); k++) {
            const size_t i = order[k];
            first[i] = i;
            if (k > 0 && strcmp(args[order[k - 1]], args[i]) == 0) {
                ready_after[i] = order[k - 1] + 1;
                first[i] = first[order[k - 1]];
            }
        }
    }

    // Whether argument i can be decided once the first `turn` arguments are done:
    // every earlier one of the same name has had its turn.
    bool ready(size_t i, size_t turn) const { return ready_after[i] <= turn; }

    // A name holding ".KUH" is never added: the archive being written is left
    // out without a word, any other such file is reported. The same file named
    // again is left out without a word; another file under a member name taken
    // already is reported, not dropped silently; a name no member may bear is
    // refused. Files are opened for the comparisons under opening_mu, as
    // workers open files meanwhile.
    Plan decide(size_t i) const {
        const char* name = args[i];
        if (strstr(name, ".KUH") != nullptr) {
            Lock lock(opening_mu);
            return is_the_archive(typed_[i], archive) ? Plan::leave_out : Plan::kuh_name;
        }
        const size_t earlier = added[first[i]];
        if (earlier != NONE) {
            Lock lock(opening_mu);
            return same_file(typed_[earlier], typed_[i], name) ? Plan::leave_out : Plan::same_name;
        }
        return storable(name) ? Plan::add : Plan::refused;
    }

    void done(size_t i, bool was_added) {
        if (was_added) added[first[i]] = i;
    }

private:
    char** const args;  // the name arguments; one is emptied only after its turn
    const TypedNames& typed_;
    const std::string& archive;  // the archive's name
    static constexpr size_t NONE = SIZE_MAX;
    // The turns done before an argument's: up to the last earlier argument of
    // the same name (0 when there is none).
    std::vector<size_t> ready_after;
    std::vector<size_t> first;  // the first argument of the same name
    std::vector<size_t> added;  // by first argument: the one of its name added, or NONE
};

// Whether the plan adds name argument i (argv[3 + i]); when it does not, says
// why on the console. The argument is named as typed, or upper-cased with any
// leading part that its member name leaves out.
bool plan_adds(Plan plan, size_t i, const TypedNames& typed) {
    const char* as_typed = typed[i];
    if (plan == Plan::kuh_name) {
        cprintf("%s contains .KUH and is not added\r\n", shown_name(upper_name(as_typed).c_str()));
        run_status = 1;
    } else if (plan == Plan::same_name) {
        cprintf("%s has the same member name as an earlier file\r\n", shown_name(as_typed));
        run_status = 1;
    } else if (plan == Plan::refused) {
        // Refused before it is copied: no member may bear its name.
        cprintf("Can't open %s\r\n", shown_name(upper_name(as_typed).c_str()));
        run_status = 1;
    }
    return plan == Plan::add;
}

// The leading parts that member names leave out of their arguments ("/",
// "./", "../" and the like), each said once per run, as typed, just before
// the first file added without it.
class LeadingParts {
public:
    // Says the leading part of a typed name, when it has one not said yet and
    // opens() tells that the file is about to be added.
    template <typename Opens>
    void before_adding(const char* typed, Opens opens) {
        const size_t n = leading_part_length(typed);
        if (n == 0) return;
        std::string part(typed, n);
        if (std::find(said.begin(), said.end(), part) != said.end() || !opens()) return;
        cprintf("Removing leading '%s' from member names\r\n", part.c_str());
        said.push_back(std::move(part));
    }

private:
    std::vector<std::string> said;
};

// Each member name without the leading part of its argument: the argument's
// pointer moves past it, so the adding pass, its same-name check and the
// member walk all see the name stored.
void drop_leading_parts(int argc, char** argv) {
    for (int m = 3; m < argc; m++) argv[m] += leading_part_length(argv[m]);
}

// Command a's adding pass: the named files become the first members of the
// new archive, in command-line order, each written in its turn exactly as
// when they are added one by one. Returns the number added.
int adding_pass(int argc, char** argv, const TypedNames& typed, const std::string& arcfilename) {
    drop_leading_parts(argc, argv);
    const size_t n = static_cast<size_t>(argc - 3);
    // One at a time (KU_THREADS=1, or a single name) is the same pipeline with
    // no workers: the main thread opens and compresses each member in its turn.
    const int workers = worker_count() > 1 && n > 1 ? worker_count() : 0;
    AddingPlan planner(argv, typed, arcfilename);
    LeadingParts parts;
    size_t turn = 0;     // the argument whose turn it is
    size_t decided = 0;  // arguments decided, their files given to the pipeline
    std::vector<Plan> plans;
    AddingPipeline* pipe = nullptr;
    // Decides the next arguments and gives the pipeline their files, up to a
    // repeated name whose decision waits for the earlier one's turn; in
    // batches, once half of those ahead are taken; the one whose turn it is, always.
    auto feed = [&] {
        const size_t ahead = pipe->ahead();
        const bool low = decided <= turn + ahead / 2;
        for (; low && decided < n && decided <= turn + ahead && planner.ready(decided, turn); decided++) {
            const Plan plan = planner.decide(decided);
            plans[decided % plans.size()] = plan;
            if (plan == Plan::add) pipe->give(argv[decided + 3], typed[decided], false);
        }
    };
    AddingPipeline pipeline(workers, feed);
    pipe = &pipeline;
    plans.assign(pipeline.ahead() + 2, Plan::leave_out);

    int count = 0;
    for (; turn < n; turn++) {
        pipeline.top_up();  // the plan of this argument is known after it
        char* const arg = argv[turn + 3];
        bool added = false;
        if (plan_adds(plans[turn % plans.size()], turn, typed)) {
            added = pipeline.add_next([&](const AddJob& job) {
                parts.before_adding(typed[turn], [&job] { return job.found; });
                set_member_name(arg);
            }) != 0;
        }
        planner.done(turn, added);
        if (added) {
            count++;
        } else {
            // Not added, for whatever reason: this argument must not drop an
            // old member that nothing replaces.
            arg[0] = 0;
        }
    }
    return count;
}

// Command r: the members the walk will replace are foreseen by a look through
// the archive's headers ahead of it (read where they stand, without moving the
// archive stream, by the walk's own parser) and given to the pipeline; the walk
// then writes each in its turn. Should the walk meet another member than
// foreseen (the archive changed under the run), the members given are given
// up, and each member from then on is given in its turn alone.
class ReplacePass {
public:
    explicit ReplacePass(int workers) : at(ftello(arcfile)), pipeline(workers, [this] { foresee_more(); }) {}

    // Replaces the member in header, which the walk found to match: 1 when
    // its new copy is written.
    int add_next() {
        pipeline.top_up();
        const AddJob* next = pipeline.next();
        if (foreseen && (next == nullptr || next->name != member_name())) {
            foreseen = false;
            pipeline.give_up_rest();
        }
        if (!foreseen) pipeline.give(member_name(), nullptr, true);
        return pipeline.add_next(nullptr);
    }

private:
    // The name of the next member that the walk will hand to add_next, as far
    // as the headers read well; false at the end.
    bool foresee(std::string& name) {
        const int fd = fileno(arcfile);
        uint8_t record[RECORD_HEAD_MAX];
        while (at >= 0) {
            const off_t here = at;
            at = -1;
            const ssize_t got = pread(fd, record, sizeof record, here);
            const ParsedHeader h = parse_header(record, got > 0 ? static_cast<size_t>(got) : 0);
            if (h.is != HeaderIs::member) break;
            at = here + static_cast<off_t>(h.length());
            name.assign(h.name);
            if (name_args.chooses(name.c_str())) return true;
        }
        return false;
    }

    void foresee_more() {
        if (!foreseen) return;
        std::string name;
        for (bool low = pipeline.low(); low && pipeline.room() && foresee(name);)
            pipeline.give(name.c_str(), nullptr, true);
    }

    off_t at;  // the next header to look at; -1: no more
    bool foreseen = true;
    AddingPipeline pipeline;
};

// One run of a command: what its command line gave, and what its member
// walk counts.
struct Run {
    int wasx = 0, wasy = 0;   // the cursor when the program started
    int cmd = 0;              // the command letter, upper-cased
    int nfiles = 0;           // the name arguments; -1 when one holds '*' or '?'
    std::string arcfilename;  // the archive's name, ".KUH" added when its last component has no '.'
    TypedNames typed;         // command a's name arguments as typed
    int count = 0;            // the members added, replaced, deleted, extracted, printed or listed
    bool done = false;        // the walk ends before the end marker
};

// The command letter, upper-cased; a bad command line ends the run with the
// usage text, before anything is drawn.
int command_letter(int argc, char** argv) {
    int cmd = 0;
    bool bad = argc < 3 || strlen(argv[1]) != 1;
    if (!bad) {
        cmd = ascii_upper(argv[1][0]);
        bad = cmd == 0 || strchr("AXRDPL", cmd) == nullptr || (argc == 3 && (cmd == 'A' || cmd == 'D'));
    }
    if (bad) error("%s", usage);
    return cmd;
}

// Saves the screen under the console window and draws it.
void open_window(int cmd) {
    // The handlers first: a signal while the console is being shown must
    // find them in place to leave the terminal's alternate screen.
    install_signal_handlers();
    console_init(cmd == 'P' ? StdoutUse::data : cmd == 'L' ? StdoutUse::listing : StdoutUse::none);

    if (scrbuf == nullptr) scrbuf = static_cast<uint8_t*>(malloc(SCRBUF_SIZE));
    if (scrbuf == nullptr) {
        cprintf("\r\nNot enough memory.\r\n");
        delay(2000);
        exit(8);
    }
    draw_window();
}

// The name arguments, upper-cased in place up to the first one holding '*' or
// '?', and the archive's name.
void take_names(Run& run, int argc, char** argv) {
    if (run.cmd == 'A') run.typed.assign(argv + 3, argv + argc);
    int first_wild = 3;
    for (; first_wild < argc; first_wild++) {
        if (has_wildcard(argv[first_wild])) break;
        for (char* p = argv[first_wild]; *p; p++) *p = ascii_upper(*p);
    }
    const bool wild = first_wild < argc;
    if (run.cmd == 'A' && wild) error("Filenames may not contain '*' and '?'");
    run.nfiles = wild ? -1 : argc - 3;

    // ".KUH" when the archive's own name (the last component of its path)
    // has no '.': a '.' in a folder's name does not count.
    run.arcfilename = argv[2];
    const size_t folder_end = run.arcfilename.find_last_of("/\\");
    const size_t last = folder_end == std::string::npos ? 0 : folder_end + 1;
    if (run.arcfilename.find('.', last) == std::string::npos) run.arcfilename += ".KUH";
}

// Settles where the archive is, opens it and, for the commands that rewrite
// it, under its update lock, and makes the temporary archive. shown is the
// archive's name as typed.
void open_streams(const Run& run, const char* shown) {
    const bool rewrites = run.cmd == 'A' || run.cmd == 'R' || run.cmd == 'D';
    settle_archive(run.arcfilename.c_str());
    ArchiveOpen opened = ArchiveOpen::failed;
    arcfile = rewrites ? open_archive_locked(&opened) : open_archive(&opened);
    const bool missing = opened == ArchiveOpen::missing || opened == ArchiveOpen::unlocked;
    if (arcfile == nullptr && (run.cmd != 'A' || !missing)) error("Can't open archive '%s'", shown);
    if (opened == ArchiveOpen::unlocked) error("Can't lock archive '%s'", shown);
    if (!rewrites) return;

    outfile = create_temp_archive();
    if (outfile == nullptr) error("Can't open temporary file");
    temp_pending = true;
    if (!exit_registered) {
        atexit(exitfunc);
        exit_registered = true;
    }
}

// The command's work on the member whose header was just read; found tells
// whether the name arguments choose it.
void take_member(Run& run, bool found, ReplacePass* replacing, Decoder* decoder) {
    switch (run.cmd) {
        case 'A':
            if (found)
                skip();
            else
                copy();
            break;
        case 'D':
            if (found) {
                skip();
                run.count++;
            } else {
                copy();
            }
            break;
        case 'R':
            if (found && replacing->add_next())
                run.count++;
            else
                copy();
            break;
        case 'X':
        case 'P':
            if (found) {
                extract(*decoder, run.cmd == 'X');
                run.count++;
                if (run.count == run.nfiles) run.done = true;
            } else {
                skip();
            }
            break;
        default:  // 'L'
            if (found) {
                if (run.count == 0) list_start();
                list();
                run.count++;
                if (run.count == run.nfiles) run.done = true;
            }
            skip();
            break;
    }
}

// Command a's adding pass, then the walk over the archive's members.
void walk_members(Run& run, int argc, char** argv) {
    if (run.cmd == 'A') {
        run.count = adding_pass(argc, argv, run.typed, run.arcfilename);
        if (run.count == 0 || arcfile == nullptr) run.done = true;
    }

    name_args.start(argc, argv, run.cmd == 'A');
    std::unique_ptr<ReplacePass> replacing;
    if (run.cmd == 'R' && arcfile != nullptr)
        replacing = std::make_unique<ReplacePass>(worker_count() > 1 ? worker_count() : 0);
    const int extracting = worker_count(MOST_EXTRACTING_WORKERS);
    if (run.cmd == 'X' && arcfile != nullptr && extracting > 1) {
        run.count = extract_walk(argc, argv, run.nfiles, extracting, worker_count(MOST_HOLDING_WORKERS));
        return;
    }
    if (run.cmd == 'P' && arcfile != nullptr && extracting > 1) {
        run.count = print_walk(argc, argv, run.nfiles, extracting);
        return;
    }
    // x and p: one decoder for the run, whose history and tables go on from
    // member to member.
    std::unique_ptr<Decoder> decoder;
    if (run.cmd == 'X' || run.cmd == 'P') decoder = std::make_unique<Decoder>();
    while (!run.done && read_header()) take_member(run, search(argc, argv) != 0, replacing.get(), decoder.get());
}

// Puts the completed temporary archive in the archive's place.
void complete_rewrite() {
    putc(0, outfile);
    bool ok = !ferror(outfile) && flush_and_sync(outfile);
    if (fclose(outfile) != 0) ok = false;
    outfile = nullptr;
    if (!ok) error("Can't write");
    if (arcfile != nullptr) {
        fclose(arcfile);
        arcfile = nullptr;
    }
    if (!replace_archive()) error("Can't write");
    temp_pending = false;
}

// The rewrite completed when a member was added, replaced or deleted, the
// count line, the screen restored and the streams closed.
void finish(const Run& run) {
    if (temp_pending && run.count != 0) complete_rewrite();
    name_args.finish();

    cprintf("  %d files\n", run.count);

    delay(2000);
    window(1, 1, 80, 25);
    puttext(9, 4, 72, 22, scrbuf);
    gotoxy(run.wasx, run.wasy);
    console_leave();
    // A text that never reached the person (or the listing's file) is a loss.
    if (console_text_lost()) run_status = 1;

    if (arcfile != nullptr) {
        fclose(arcfile);
        arcfile = nullptr;
    }
    exitfunc();  // an unused temporary archive goes now rather than at exit
}

// The run of one command line: its status. A fatal error leaves it as a FatalError.
int run_command(int argc, char** argv) {
    Run run;
    run.wasx = wherex();
    run.wasy = wherey();

    // The two questions a person asks any program: answered on standard output.
    if (argc == 2 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "--version") == 0)) {
        const char* text = argv[1][2] == 'h' ? usage : version;
        out_write(text, strlen(text));
        return console_text_lost() ? 1 : 0;
    }

    run.cmd = command_letter(argc, argv);
    open_window(run.cmd);
    take_names(run, argc, argv);
    open_streams(run, argv[2]);
    make_crctable();
    walk_members(run, argc, argv);
    finish(run);
    return run_status;
}

}  // namespace

int ku_main(int argc, char** argv) {
    run_status = 0;
    std::set_terminate(end_uncaught);
    // The one place a fatal error ends a run: what the run had under way is
    // given up on the way here; the temporary archive goes at exit.
    try {
        return run_command(argc, argv);
    } catch (const FatalError& e) {
        end_fatally(e);
    } catch (const std::bad_alloc&) {
        end_fatally(out_of_memory_error());
    }
    return 1;
}

void exitfunc() {
    if (!temp_pending) return;
    temp_pending = false;
    if (outfile != nullptr && outfile != stdout) {
        fclose(outfile);
        outfile = nullptr;
    }
    discard_temp_archive();
}

}  // namespace ku
