// The watch over console questions: a thread that tells when the console's question has settled,
// gives it up at its time to live or past its memory bound, and hands what a question given up
// held back to the system. The console asks it whether its question has settled and closes
// questions through it; the questioner starts and ends it and tells it of each question.
#pragma once

#include <cstdint>

class BUXCGuid;
class DUVCContext;
class QORCQuestioner;

// --- For the console

// True once the console question with this context has settled: nothing of its own work is under
// way any more (the work tally it was asked under is done: every elemental it reached has
// answered all it will), or it was given up. Work of others (a ticker, another elemental's loop)
// does not hold it. Safe from any thread. When it becomes true the watch wakes the console loop
// (BUXFConsoleWake).
bool QORFQuestionHasSettled(DUVCContext* question);
// True from the moment a console question is given up until the first give-back of what it held
// to the system (once the program is quiet, or half a second or so later: its records may go on
// their solvers' turns for seconds more, while the next question runs). When it becomes false
// the watch wakes the console loop.
bool QORFGivingBack();
// The program ends: the watch over console questions stops (nothing is handed back any more), and
// the work of a question still at work is abandoned, so that the end never waits for it.
void QORFStopWatchingQuestions();

// The console no longer waits for the question with this context, past its time to live and a
// grace: unless it settled or was given up already, it is given up at its time to live now, with
// its line. For the main thread.
void QORFGiveUpUnsettled(DUVCContext* question);
// Closes the console question with this context: no answer of it is printed from the moment this
// returns (one being printed is let finish first), and it is revoked. For the main thread.
void QORFCloseQuestion(DUVCContext* question);

// --- For the questioner

// The questioner was attached: the watcher thread runs (started once) and revokes given-up
// questions through it.
void QORFStartWatchingQuestions(QORCQuestioner* questioner);
// The questioner is being detached: the watcher stops, and every question is forgotten.
void QORFEndWatchingQuestions();
// Starts watching the question (on the questioner's worker, before it is derived).
void QORFWatchQuestion(QORCQuestioner* questioner, DUVCContext* question);
// Notes the root of the question's records, by which they tell it that they ran out of time (when
// the question is the one watched).
void QORFNoteQuestionRoot(DUVCContext* question, BUXCGuid* root);
// The question was revoked: nothing of it is waited for any more.
void QORFForgetQuestion(DUVCContext* question);
// The question is about to be revoked by the next one (on the main thread): every solver and
// holder stops working for it now, as the questioner's revoke would tell them once it is served
// (its worker may be one that the question's work keeps busy).
void QORFAbandonQuestion(DUVCContext* question);

// An answer of the console question being printed, for as long as this lives: a question given up
// or closed waits for it before it says so, and every answer after it sees that.
class QORTPrintingAnswer {
public:
    QORTPrintingAnswer();
    ~QORTPrintingAnswer();
    QORTPrintingAnswer(const QORTPrintingAnswer&) = delete;
    QORTPrintingAnswer& operator=(const QORTPrintingAnswer&) = delete;
    // False when the question was given up or closed: its answer is not printed.
    bool printable(DUVCContext* question) const;
    // The answers printed for the question so far, which the line that gives it up tells.
    void count(uint32_t answers) const;
};
