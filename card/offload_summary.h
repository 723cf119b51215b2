// The offload's part of the summary (--to): a line per destination of each
// card saying what it holds, every entry that is not safe there in the
// attention lines, one verdict line a DIT can act on, and the same as JSON.
#pragma once

#include <string>
#include <vector>

#include "card/offload.h"
#include "card/summary.h"

// Every file of the card copied, verified and recorded in every
// destination (the system's own folders left out), and the rescues'
// outputs recorded too.
bool offloadComplete(const CardOffload& card);
bool destinationComplete(const CardOffload& card, const DestinationCopy& copy);

// What is safe in one destination's copy of the card, in the summary's
// words (a sentence, without the copy's name).
std::string destinationWords(const CardOffload& card, const DestinationCopy& copy);
// Why a destination takes no copy at all, without the end of the
// sentence: as the JSON says it, and with what can be told of the other
// run (its journal) for the summary's lines; and what to do about it.
const char* problemWords(DestinationProblem problem);
std::string problemSentence(const DestinationCopy& copy);
Advice problemAdvice(DestinationProblem problem);
// Why a file was not read when the card went away while it was copied.
extern const char kCardWentAway[];
std::string offloadLines(const std::vector<CardOffload>& cards);
std::vector<Noted> offloadNotes(const std::vector<CardOffload>& cards);
// cardOf[i] is the card (index into cards) of reports[i].
std::string verdictLines(const std::vector<CardOffload>& cards,
                         const std::vector<ClipReport>& reports, const std::vector<size_t>& cardOf,
                         bool interrupted);
std::string offloadsJson(const std::vector<CardOffload>& cards);
