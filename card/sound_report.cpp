// The in-movie sound's words for the summary; see sound_report.h.
#include "card/sound_report.h"

#include <algorithm>
#include <cstdio>

#include "card/text.h"

namespace {

// Divides sample frames by the rate and prints three decimals; for example, 1601 at 48000 gives
// "0.033". A zero rate gives "?" instead of dividing by zero. Even the largest 64-bit count fits
// within the 32-character buffer.
std::string seconds(uint64_t sampleFrames, uint32_t rate) {
  if (rate == 0) return "?";
  char text[32];
  std::snprintf(text, sizeof text, "%.3f", static_cast<double>(sampleFrames) / rate);
  return text;
}

// For example, "2 ch, 24-bit, 48000 Hz".
std::string formatWords(const MovieSound& sound) {
  return std::to_string(sound.channels) + " ch, " + std::to_string(sound.bits) + "-bit, " +
         std::to_string(sound.sampleRate) + " Hz";
}

// For example, a missing gap of 1601 sample frames after frame 12 at 48000 Hz reads "1601 sample
// frames (0.033 s) after frame 12 are missing: …". An afterFrame of 0 is said as before the first
// frame.
std::string gapWords(const MovieSound& sound, const MovieSoundGap& gap) {
  const std::string where = gap.afterFrame == 0 ? "before the first frame"
                                                : "after frame " + std::to_string(gap.afterFrame);
  return std::to_string(gap.sampleFrames) + " sample frames (" +
         seconds(gap.sampleFrames, sound.sampleRate) + " s) " + where +
         (gap.missing ? " are missing: silence in their place, the rest stays in step."
                      : " are doubtful: taken where the camera lays them, but only one end of "
                        "their stretch could be checked.");
}

// An empty name becomes JSON null; any other name is quoted by jsonString.
std::string nameOrNull(const std::string& name) {
  return name.empty() ? "null" : jsonString(name);
}

}  // namespace

// The switch names every result and has no default. A value outside the enumeration falls through
// to the final return and counts as a failure.
bool soundFailed(const MovieSound& sound) {
  switch (sound.result) {
    case MovieSoundResult::WavFailed:
    case MovieSoundResult::MovieFailed:
    case MovieSoundResult::Interrupted:
      return true;
    case MovieSoundResult::NotLookedFor:
    case MovieSoundResult::NoReference:
    case MovieSoundResult::OtherRate:
    case MovieSoundResult::PictureUnread:
    case MovieSoundResult::LogUnread:
    case MovieSoundResult::NoneFits:
    case MovieSoundResult::Rescued:
      return false;
  }
  return true;
}

// Results that ended before any sound was written return a fixed sentence, and NotLookedFor
// returns an empty line. Rescued and MovieFailed fall through to the line of counts.
std::string soundLine(const MovieSound& sound) {
  const std::string wav = visibleText(sound.wavName);
  switch (sound.result) {
    case MovieSoundResult::NotLookedFor:
      return "";
    case MovieSoundResult::NoReference:
      return "not looked for: no intact clip here has a movie with a sound track to learn its "
             "shape from (name one with --sound-like FILE); the picture is rescued alone.";
    case MovieSoundResult::OtherRate:
      return "not looked for: no movie with sound at this clip's frame rate to learn its shape "
             "from (name one with --sound-like FILE); the picture is rescued alone.";
    case MovieSoundResult::PictureUnread:
      return "not looked for: the rebuilt movie could not be read back for its frame rate.";
    case MovieSoundResult::LogUnread:
      return "not looked for: prorescue's lines could not be read back whole from the log, or "
             "do not list the frames of its movie.";
    case MovieSoundResult::NoneFits:
      return "none found: nothing between the frames is sound shaped as in " +
             visibleText(sound.reference) + " (no sound recorded, or other settings).";
    case MovieSoundResult::WavFailed:
      return "not written: " + wav + " could not be written or put in place (a full disk?).";
    case MovieSoundResult::Interrupted:
      return "interrupted before the sound's files were all written.";
    case MovieSoundResult::Rescued:
    case MovieSoundResult::MovieFailed:
      break;
  }
  // Sound that could not be read after all may have been doubtful too:
  // counted once, never below none.
  const uint64_t notOwn = std::min(sound.sampleFrames, sound.missingFrames + sound.doubtfulFrames);
  const uint64_t own = sound.sampleFrames - notOwn;
  std::string line = wav + ": " + std::to_string(sound.sampleFrames) + " sample frames (" +
                     seconds(sound.sampleFrames, sound.sampleRate) + " s, " + formatWords(sound) +
                     "), ";
  // own equals the total only when nothing is missing or doubtful, or when there is no sound at
  // all.
  if (own == sound.sampleFrames) {
    line += "all the recording's own";
  } else {
    line += std::to_string(own) + " the recording's own, " + std::to_string(sound.missingFrames) +
            " missing (silence), " + std::to_string(sound.doubtfulFrames) + " doubtful";
  }
  // movieName is empty when no movie was asked for, and then nothing is said about a movie. For
  // MovieFailed the line names the movie as not written.
  if (!sound.movieName.empty()) {
    line += sound.result == MovieSoundResult::Rescued
                ? "; with the picture in " + visibleText(sound.movieName)
                : "; " + visibleText(sound.movieName) + " could not be written";
  }
  return line + "; shape from " + visibleText(sound.reference) + ".";
}

// The MovieFailed note comes first. Results other than Rescued and MovieFailed stop there, since
// they leave no written sound with gaps to report.
std::vector<std::string> soundAttention(const MovieSound& sound) {
  std::vector<std::string> notes;
  if (sound.result == MovieSoundResult::MovieFailed) {
    notes.push_back("the movie of picture and sound could not be written (a full disk?); " +
                    visibleText(sound.wavName) + " is whole.");
  }
  if (sound.result != MovieSoundResult::Rescued && sound.result != MovieSoundResult::MovieFailed) {
    return notes;
  }
  for (const MovieSoundGap& gap : sound.gaps) notes.push_back("sound: " + gapWords(sound, gap));
  // Gaps beyond those listed are only counted; for example, a gapsTotal of 12 with 5 listed gives
  // "7 more places". The comparison also keeps the subtraction from wrapping.
  if (sound.gapsTotal > sound.gaps.size()) {
    notes.push_back("sound: " + std::to_string(sound.gapsTotal - sound.gaps.size()) +
                    " more places where it is not the recording's own.");
  }
  if (sound.movieNotFlushed) {
    notes.push_back("the sound's files are whole, but their folder could not be flushed.");
  }
  return notes;
}

// These are the fixed keys used in the JSON. A value outside the enumeration gives "".
const char* soundResultKey(MovieSoundResult result) {
  switch (result) {
    case MovieSoundResult::NotLookedFor:
      return "not-looked-for";
    case MovieSoundResult::NoReference:
      return "no-reference";
    case MovieSoundResult::OtherRate:
      return "no-reference-at-this-rate";
    case MovieSoundResult::PictureUnread:
      return "picture-unread";
    case MovieSoundResult::LogUnread:
      return "lines-unread";
    case MovieSoundResult::NoneFits:
      return "none-found";
    case MovieSoundResult::Rescued:
      return "rescued";
    case MovieSoundResult::WavFailed:
      return "wav-failed";
    case MovieSoundResult::MovieFailed:
      return "movie-failed";
    case MovieSoundResult::Interrupted:
      return "interrupted";
  }
  return "";
}

// NotLookedFor gives null. Every other result gives an object with result, reference, wav and
// movie, and only results that wrote a WAV add the format, the counts and the gaps.
std::string soundJson(const MovieSound& sound) {
  if (sound.result == MovieSoundResult::NotLookedFor) return "null";
  const bool written =
      sound.result == MovieSoundResult::Rescued || sound.result == MovieSoundResult::MovieFailed;
  std::string text = "{\"result\": " + jsonString(soundResultKey(sound.result));
  text += ", \"reference\": " + nameOrNull(sound.reference);
  // A reference name that is not UTF-8 is also given in hex, so that its exact bytes can be
  // recovered.
  if (!sound.reference.empty() && !isUtf8(sound.reference)) {
    text += ", \"referenceHex\": " + jsonString(hexBytes(sound.reference));
  }
  // When no WAV was written, wav is null even if a name was set.
  text += ", \"wav\": " + nameOrNull(written ? sound.wavName : "");
  // For MovieFailed, movie is null even though movieName holds the name that failed.
  text += ", \"movie\": " +
          nameOrNull(sound.result == MovieSoundResult::Rescued ? sound.movieName : "");
  if (written) {
    text += ", \"sampleRate\": " + std::to_string(sound.sampleRate) +
            ", \"channels\": " + std::to_string(sound.channels) +
            ", \"bits\": " + std::to_string(sound.bits) +
            ", \"sampleFrames\": " + std::to_string(sound.sampleFrames) +
            ", \"missingFrames\": " + std::to_string(sound.missingFrames) +
            ", \"doubtfulFrames\": " + std::to_string(sound.doubtfulFrames) + ", \"gaps\": [";
    for (size_t i = 0; i < sound.gaps.size(); ++i) {
      const MovieSoundGap& gap = sound.gaps[i];
      // Puts a comma before every gap except the first.
      text += std::string(i == 0 ? "" : ", ") +
              "{\"afterFrame\": " + std::to_string(gap.afterFrame) +
              ", \"sampleFrames\": " + std::to_string(gap.sampleFrames) +
              ", \"missing\": " + (gap.missing ? "true" : "false") + "}";
    }
    // gapsTotal can be larger than the number of listed gaps, which tells the reader how many were
    // left out of the list.
    text += "], \"gapsTotal\": " + std::to_string(sound.gapsTotal);
  }
  return text + "}";
}
