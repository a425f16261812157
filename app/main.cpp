// quor: the console program. Reads the command line and the configuration, builds the substrate
// and the console's own elementals, loads the files named on the command line in the background,
// runs the console main loop until /bye or an interrupt, and takes everything down again.
#include <getopt.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "app/console_loop.h"
#include "app/observer.h"
#include "app/questioner.h"
#include "app/settle_watch.h"
#include "app/shell.h"
#include "app/tasks.h"
#include "bux/console.h"
#include "bux/deque.h"
#include "bux/log.h"
#include "bux/object_map.h"
#include "bux/refusal.h"
#include "bux/release_pool.h"
#include "bux/toolbox.h"
#include "reasoning/elementals/collector.h"
#include "reasoning/elementals/evaluator.h"
#include "reasoning/elementals/exporter.h"
#include "reasoning/knowledge/reader.h"
#include "reasoning/terms/terms.h"

#ifndef QUOR_PLATFORM_TAG
#define QUOR_PLATFORM_TAG "x64"
#endif
#ifndef QUOR_BUILD_STAMP
#define QUOR_BUILD_STAMP "00000000.0000"
#endif

namespace {

const char kVersion[] = "0.4.0-X";

// Ends the session at once: sets the quit flag, wakes the main loop, which may be waiting for a
// key, and makes sure the program ends soon even when its output is stuck.
void signal_handler(int) { QORFQuitAtOnce(); }

// Index of the first occurrence of a character in a C string, -1 when absent.
int QORStringFindFirst(const char* chars, char ch) {
    const char* at = chars ? strchr(chars, ch) : nullptr;
    return at && ch ? static_cast<int>(at - chars) : -1;
}

// The usage: the synopsis, then one line per option. Printed on standard output when asked for,
// on standard error after a mistake on the command line.
const char kUsage[] =
    "usage: quor [-h] [--version] [-n] [-s <JSON file>] [-l <log file>] [-q \"<query to be executed>\"] "
    "[-c key=value]... [<files to load>...]\n"
    "  -s <JSON file>   the configuration file to read instead of quor.json\n"
    "  -l <log file>    copy everything the console prints into this file\n"
    "  -q <text>        a question (or, with a leading /, a command) run once the files are loaded\n"
    "  -c key=value     a constant for the knowledge language (repeatable)\n"
    "  -n               live reload off, whatever the configuration says\n"
    "  -h, --help       print this usage and exit\n"
    "  --version        print the version line and exit\n"
    "  <files to load>  knowledge files to load, frozen substrate folders to kindle\n"
    "exit status: 0 after /bye, Ctrl-C or the end of input; 1 when the program could not start, a\n"
    "file named here could not be loaded, the log could not be written or, with standard input not\n"
    "a terminal, a line was refused or failed; 2 for a mistake on the command line";

void printUsage(FILE* stream) {
    fputs(kUsage, stream);
    fputc('\n', stream);
    fflush(stream);
}

// The version line of the banner, without what the configuration decides (threads, services).
void printVersion() {
    printf("quor %s (%s) [%s.%s]\n", kVersion, QUOR_BUILD_STAMP, "lnx", QUOR_PLATFORM_TAG);
    fflush(stdout);
}

// Stores "key=value" in the constants map (made at the first use). A definition without a key
// is a mistake on the command line: said on standard error, and false.
bool storeConstant(const char* argument, BUXCObjectMap** constants) {
    int at = QORStringFindFirst(argument, '=');
    if (at <= 0) {
        fprintf(stderr, "error: malformed constant definition '%s'\n", argument);
        return false;
    }
    if (!*constants) {
        BUXCObjectMap* map = BUXCObjectMap::alloc();
        *constants = map ? map->initWithCapacity(8) : nullptr;
        if (!*constants) return false;
    }
    BUXCString* key = BUXCString::stringWithBytes_length(argument, static_cast<uint64_t>(at));
    BUXCString* value = BUXCString::stringWithChars(argument + at + 1);
    if (!key || !value) return false;
    (*constants)->removeForKey(key);
    return (*constants)->store_forKey(value, key) == kBUXStatusOK;
}

// Reads each command-line constant as a term and stores it in the substrate's constants, then the
// number of scheduler threads as "cores".
void storeConstants(BUXCObjectMap* constants, uint32_t cores) {
    BUXCObjectMap* target = gShell.substrate->constants();
    uint64_t count = constants ? constants->count() : 0;
    for (uint64_t i = 0; i < count; i++) {
        BUXBObject* key = nullptr;
        BUXCString* value = static_cast<BUXCString*>(constants->fetchAtIndex_key(i, &key));
        BUXCString* error = nullptr;
        DUVBTerm* term = gShell.reader->readTermFromString_error(value, &error);
        if (!term) {
            BUXFConsolePrintf("error: malformed constant value for '%s' (%s)", static_cast<BUXCString*>(key)->chars(),
                              error ? error->chars() : "unknown error");
            continue;
        }
        BUXTObjectLockGuard guard(target);
        target->store_forKey(term, key);
    }
    DUVCNumber* number = DUVCNumber::numberWithUint(cores);
    if (number) {
        BUXTObjectLockGuard guard(target);
        target->store_forKey(number, BUX_STR("cores"));
    }
}

// A routine that does nothing: queued behind every task, it tells when they have all started.
bool QORFCommandMarker(BUXTCode, void*, BUXBObject*) { return true; }

// Lets every queued task run (they see gQuit and end at once) before the offloader goes, so no
// task's context is left unreleased; releasing the offloader then joins the ones running.
void drainOffloader(BUXCOffloader* offloader) {
    BUXCString* marker = BUXCString::stringWithChars("marker");
    if (marker && offloader->submit_withCode_context_argument(QORFCommandMarker, BUXTCode{}, nullptr, marker))
        offloader->await_withCode_context_argument(QORFCommandMarker, BUXTCode{}, nullptr, marker);
}

// The general elementals made at start-up (the exporter is the shell's, for the export commands).
DUVCCollector* gCollector = nullptr;
DUVCEvaluator* gEvaluator = nullptr;

template <class T>
void releaseAndClear(T*& object) {
    if (object) object->release();
    object = nullptr;
}

}  // namespace

int main(int argc, char** argv) {
    // 1. The main thread's release pool, the interrupt handler, log times since start.
    BUXCAutoreleasePool* pool = BUXCAutoreleasePool::new_();
    if (!pool) return 0;
    signal(SIGINT, signal_handler);
    // A write past the file-size limit fails with EFBIG and is reported, rather than ending the
    // program.
    signal(SIGXFSZ, SIG_IGN);
    BUXFLogSetTimeMode(1);

    // 2. The history file name and the program's file name.
    BUXCString* programName = BUXFStringGetFilenameFromPath(argv[0], true);
    BUXCString* baseName = BUXFStringGetFilenameFromPath(argv[0], false);
    BUXCString* historyName =
        baseName ? BUXCString::stringWithFormat("%s.hist", baseName->chars()) : nullptr;
    if (programName) programName->retain();
    if (historyName) historyName->retain();

    // 3. Options.
    BUXCString* configPath = nullptr;
    const char* transcriptPath = nullptr;
    BUXCObjectMap* constants = nullptr;
    bool help = false;
    bool version = false;
    bool misused = false;
    bool noLiveReload = false;
    static const struct option kLongOptions[] = {
        {"help", no_argument, nullptr, 'h'}, {"version", no_argument, nullptr, 'V'}, {nullptr, 0, nullptr, 0}};
    // The options' mistakes are said here, once each, and end the program before anything starts.
    opterr = 0;
    int option;
    while ((option = getopt_long(argc, argv, ":nc:q:l:s:h", kLongOptions, nullptr)) != -1) {
        switch (option) {
            case 's':
                configPath = BUXCString::stringWithChars(optarg);
                break;
            case 'l':
                transcriptPath = optarg;
                break;
            case 'q':
                releaseAndClear(gShell.pendingQuestion);
                gShell.pendingQuestion = BUXCString::stringWithChars(optarg);
                if (gShell.pendingQuestion) gShell.pendingQuestion->retain();
                break;
            case 'c':
                if (!storeConstant(optarg, &constants) && QORStringFindFirst(optarg, '=') <= 0) misused = true;
                break;
            case 'n':
                noLiveReload = true;
                break;
            case 'h':
                help = true;
                break;
            case 'V':
                version = true;
                break;
            case ':':
                fprintf(stderr, "sorry, option '%s' needs an argument\n", argv[optind - 1]);
                misused = true;
                break;
            default:
                if (optopt)
                    fprintf(stderr, "sorry, unknown option '-%c'\n", optopt);
                else
                    fprintf(stderr, "sorry, unknown option '%s'\n", argv[optind - 1]);
                misused = true;
                break;
        }
    }

    YOXCFrame* config = nullptr;
    BUXCDictionary* options = nullptr;
    DUVTSubstrateSetup setup;
    WWWTHttpClientSetup httpSetup;
    QORTLiveReloadSetup liveReload;
    uint32_t threads = 0;
    char suffix[16] = "";
    bool consoleStarted = false;
    // A program that could not start ends with a non-zero status.
    int exitStatus = 0;
    // Refusals and failures said while the session ran (not those the shutdown causes, such as a
    // fetch the stopping client cuts short).
    uint64_t refused = 0;
    if (misused) {
        printUsage(stderr);
        exitStatus = 2;
        goto done;
    }
    if (help) printUsage(stdout);
    else if (version) printVersion();
    if (help || version) goto done;

    // 4. and 5. The configuration, -n, and the scheduler's thread count capped at the CPUs. A
    // configuration named with -s that is not there is said, not passed over.
    if (configPath && access(configPath->chars(), F_OK) != 0)
        BUXFConsolePrintf("sorry, configuration %s doesn't exist; the defaults are used", configPath->chars());
    config = configPath ? ReadConfigFile(configPath) : ReadConfigExec(programName);
    if (config) config->retain();
    ProcessConfig(config, &setup, &httpSetup, &liveReload, &options);
    if (options) options->retain();
    if (noLiveReload) liveReload.mEnabled = false;
    {
        uint32_t cpus = BUXFQueryCPUCount();
        if (cpus && setup.mRuntime.mScheduler.mThreads > cpus) setup.mRuntime.mScheduler.mThreads = cpus;
        threads = setup.mRuntime.mScheduler.mThreads;
    }

    // 6. The substrate and the console.
    if (config && options) {
        DUVCSubstrate* substrate = DUVCSubstrate::alloc();
        gShell.substrate = substrate ? substrate->initWithSetup_andOptions(&setup, options) : nullptr;
    }
    consoleStarted = gShell.substrate && BUXFConsoleInit(transcriptPath);
    if (!consoleStarted) {
        // A log that cannot be opened is said with its cause, on standard error as the
        // options' mistakes are.
        if (gShell.substrate && transcriptPath && BUXFConsoleTranscriptError())
            fprintf(stderr, "sorry, cannot write the log %s -> %s\n", transcriptPath,
                    strerror(BUXFConsoleTranscriptError()));
        else
            BUXFConsolePrintf("failed to create substrate");
        exitStatus = 1;
        if (gShell.substrate) gShell.substrate->shutdown();
        releaseAndClear(gShell.substrate);
        goto done;
    }

    // 7. The string cache and the knowledge reader on it.
    {
        BUXCStringCache* cache = BUXCStringCache::alloc();
        gShell.cache = cache ? cache->init() : nullptr;
        DUVCReader* reader = gShell.cache ? DUVCReader::alloc() : nullptr;
        gShell.reader = reader ? reader->initWithCache(gShell.cache) : nullptr;
    }
    if (!gShell.cache || !gShell.reader) {
        exitStatus = 1;
        goto shutdownSubstrate;
    }

    // 8. to 12. The console's elementals and services.
    {
        gShell.questioner = QORCQuestioner::questioner();
        if (gShell.questioner) gShell.questioner->retain();
        gShell.observer = QORCObserver::observerWithAlias(BUX_STR("spy"));
        if (gShell.observer) gShell.observer->retain();
        gCollector = DUVCCollector::collectorWithLabel_andAlias(BUX_STR("qor.collect"), BUX_STR("collector"));
        if (gCollector) gCollector->retain();
        gEvaluator = DUVCEvaluator::evaluatorWithLabel_andAlias(BUX_STR("qor.eval"), BUX_STR("evaluator"));
        if (gEvaluator) gEvaluator->retain();
        gShell.exporter = DUVCExporter::exporterWithAlias(BUX_STR("exporter"));
        if (gShell.exporter) gShell.exporter->retain();

        BUXTOffloaderSetup offloaderSetup = {1, threads / 2, 500};
        BUXCOffloader* offloader = BUXCOffloader::alloc();
        gShell.offloader = offloader ? offloader->initWithSetup(&offloaderSetup) : nullptr;

        bool httpFailed = false;
        if (httpSetup.mMaxConnect) {
            gShell.httpClient = WWWCHttpClient::clientWithSetup(&httpSetup);
            if (gShell.httpClient) gShell.httpClient->retain();
            httpFailed = !gShell.httpClient || !gShell.httpClient->start();
            if (httpFailed) releaseAndClear(gShell.httpClient);
        }

        if (liveReload.mEnabled) {
            BUXCObjectQueue* queue = BUXCObjectQueue::alloc();
            gRLoadQueue = queue ? queue->initWithCapacity(16) : nullptr;
            BUXCFSWatcher* watcher = gRLoadQueue ? BUXCFSWatcher::watcher() : nullptr;
            if (watcher && watcher->start()) {
                watcher->setInterval(static_cast<uint32_t>(liveReload.mInterval));
                QORFSetWatcher(watcher);
            } else {
                if (watcher) watcher->stopAndJoin();
                releaseAndClear(gRLoadQueue);
                BUXFConsolePrintf("sorry, live code reload functionality will not be working");
            }
        }

        BUXCObjectQueue* execs = BUXCObjectQueue::alloc();
        gExecsQueue = execs ? execs->initWithCapacity(4) : nullptr;
        if (!gExecsQueue || !gShell.questioner || !gShell.observer || !gCollector || !gEvaluator || !gShell.exporter ||
            !gShell.offloader || httpFailed) {
            BUXFConsoleRefuse("sorry, out of memory.");
            exitStatus = 1;
            goto shutdownWatcher;
        }
    }

    // 13. The console primitives.
    for (const DUVTPrimitiveRow& row : QORFConsolePrimitiveTable())
        gShell.substrate->registerPrimitive_withLabel(row.mFunction, BUXCString::stringWithChars(row.mName));

    // 14. The console history.
    if (historyName) BUXFConsoleHistoryLoad(historyName);

    // The HTTP client goes into the globals before any elemental is attached: the elementals
    // read the globals on their workers as they attach.
    if (gShell.httpClient &&
        gShell.substrate->globals()->storeObject_forKey(gShell.httpClient, BUX_STR("httpclient")) == kBUXStatusOK)
        strcat(suffix, "|w");

    // 15. The elementals, the questioner last and synchronously.
    gShell.substrate->attach_async(gShell.observer, true);
    gShell.substrate->attach_async(gCollector, true);
    gShell.substrate->attach_async(gEvaluator, true);
    gShell.substrate->attach_async(gShell.exporter, true);
    gShell.substrate->attach_async(gShell.questioner, false);

    // 16. and 17. The HTTP client in the globals (stored above), and the banner.
    if (gFSWatcher) strcat(suffix, "|l");
    BUXFConsolePrintf("quor %s (%s) [%s.%s|%u%s]", kVersion, QUOR_BUILD_STAMP, "lnx", QUOR_PLATFORM_TAG, threads,
                      suffix);
    // Only a terminal has keys to press: in a script the hint would be false.
    if (isatty(STDIN_FILENO)) BUXFConsolePrintf("Press the ESC key at anytime for input prompt\n");

    // 18. and 19. The constants, "cores" last.
    storeConstants(constants, threads);
    pool->sink();

    // 20. The files and folders named on the command line.
    if (optind < argc) {
        BUXCObjectDeque* paths = BUXCObjectDeque::dequeWithCapacity(static_cast<uint64_t>(argc - optind));
        for (int i = optind; paths && i < argc; i++) {
            BUXCString* path = BUXCString::stringWithChars(argv[i]);
            if (path) paths->append(path);
        }
        gShell.startupBatch = paths ? QORFSubmitLoads(paths, true) : nullptr;
        if (!paths) BUXFConsoleRefuse("sorry, out of memory.");
        if (gShell.startupBatch) gShell.startupBatch->retain();
    }

    // 21. The main loop.
    QORFMainLoop();
    refused = BUXFRefusalCount();
    // A file named on the command line that could not be loaded ends the session with status 1.
    if (optind < argc && (!gShell.startupBatch || gShell.startupBatch->failed())) exitStatus = 1;

    // Shutdown. What the elementals would only free is left to the program's end from now on:
    // letting go of a large question's records one by one takes seconds.
    if (gShell.substrate) gShell.substrate->noteProgramEnding();
    // 1. The HTTP client, and the watch over questions: nothing given up is handed back any more.
    if (gShell.httpClient) gShell.httpClient->stopAndJoin();
    QORFStopWatchingQuestions();
    // 2. The current question.
    releaseAndClear(gShell.question);
    // 3. The history.
    if (historyName) BUXFConsoleHistorySave(historyName);

shutdownWatcher:
    // 4. The watcher.
    if (BUXCFSWatcher* watcher = QORFWatcher()) {
        watcher->forgetAll();
        watcher->stopAndJoin();
        QORFSetWatcher(nullptr);
        watcher->release();
    }
    // 5. The reload queue and the console offloader. Knowledge may still queue commands until the
    // substrate stops, so the command queue goes after it.
    releaseAndClear(gRLoadQueue);
    if (gShell.offloader) drainOffloader(gShell.offloader);
    releaseAndClear(gShell.offloader);

shutdownSubstrate:
    // 6. and 7. The substrate, then what it used.
    gShell.substrate->shutdown();
    BUXFConsolePrintf("bye!");
    releaseAndClear(gExecsQueue);
    releaseAndClear(gShell.questioner);
    releaseAndClear(gShell.observer);
    releaseAndClear(gCollector);
    releaseAndClear(gEvaluator);
    releaseAndClear(gShell.exporter);
    releaseAndClear(gShell.httpClient);
    releaseAndClear(gShell.startupBatch);
    releaseAndClear(gShell.reader);
    releaseAndClear(gShell.cache);
    releaseAndClear(gShell.substrate);

done:
    // 8. The configuration, the names, the console and the pool.
    releaseAndClear(gReadString);  // a line "console.gets" never took
    releaseAndClear(gShell.pendingQuestion);
    releaseAndClear(constants);
    releaseAndClear(options);
    releaseAndClear(config);
    releaseAndClear(programName);
    releaseAndClear(historyName);
    if (consoleStarted) BUXFConsoleExit();
    // A log that could not be written (said on standard error when it failed) makes the session
    // end with status 1: the record the user asked for is not whole.
    if (consoleStarted && BUXFConsoleTranscriptError() && exitStatus == 0) exitStatus = 1;
    pool->release();
    // A script's lines that were refused or failed give the status 1 at the end, as a session's
    // failed start does.
    if (exitStatus == 0 && consoleStarted && !isatty(STDIN_FILENO) && refused != 0) exitStatus = 1;
    return exitStatus;
}
