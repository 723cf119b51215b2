// Reads a movie with a reader that shares no code with ffmpeg and prints what
// it found as key=value lines, for the end-to-end tests:
//   node read-movie.js mp4box FILE    GPAC's reader in JavaScript (npm mp4box)
//   node read-movie.js mkvmerge FILE  mkvtoolnix's identification (mkvmerge -J)
// Lines: error=<text> for each complaint, tracks=N, then for the first track
// codec, width, height, and the durations in seconds as the reader took
// them: seconds (the track's media), movie_seconds (the movie header's);
// mp4box also gives samples.
'use strict';
const fs = require('fs');
const path = require('path');
const { execFileSync } = require('child_process');

function report(tracks, errors) {
  for (const error of errors) console.log('error=' + String(error).replace(/\n/g, ' '));
  console.log('tracks=' + tracks.length);
  if (tracks.length === 0) return;
  for (const [key, value] of Object.entries(tracks[0])) console.log(key + '=' + value);
}

function readWithMp4box(file) {
  // Installed beside this script by the test command.
  const MP4Box = require(path.join(__dirname, 'node_modules', 'mp4box'));
  const data = fs.readFileSync(file);
  const buffer = data.buffer.slice(data.byteOffset, data.byteOffset + data.byteLength);
  buffer.fileStart = 0;
  const errors = [];
  let tracks = null;
  const movie = MP4Box.createFile();
  movie.onError = (error) => errors.push(error);
  movie.onReady = (info) => {
    tracks = info.tracks.map((t) => ({
      codec: t.codec,
      width: t.track_width,
      height: t.track_height,
      samples: t.nb_samples,
      seconds: t.duration / t.timescale,
      movie_seconds: info.duration / info.timescale,
    }));
  };
  try {
    movie.appendBuffer(buffer);
    movie.flush();
  } catch (error) {
    errors.push('threw: ' + error);
  }
  if (tracks === null) errors.push('never ready');
  report(tracks || [], errors);
}

// mkvmerge's identification of a QuickTime file gives no duration, but its
// header debugging prints each duration as it read it:
//   mvhd: "Time scale: 1000 duration: 00:00:00.200000000"
//   mdhd: "Time scale: 12800, duration: 2560, language: "
// It reads a version 1 mvhd as if it were version 0 (time scale 0, no
// duration); its timing comes from the media, so movie_seconds is left out.
function headerDurations(debugLines) {
  const durations = {};
  for (const line of debugLines) {
    const movie = line.match(/Time scale: [1-9]\d* duration: (-?)(\d+):(\d+):(\d+\.\d+)/);
    if (movie && durations.movie_seconds === undefined) {
      const value = Number(movie[2]) * 3600 + Number(movie[3]) * 60 + Number(movie[4]);
      durations.movie_seconds = movie[1] === '-' ? -value : value;
    }
    const media = line.match(/Time scale: (\d+), duration: (-?\d+)/);
    if (media && durations.seconds === undefined) {
      durations.seconds = Number(media[2]) / Number(media[1]);
    }
  }
  return durations;
}

function readWithMkvmerge(file) {
  let out;
  try {
    out = execFileSync('mkvmerge', ['--debug', 'qtmp4_headers', '-J', file], { encoding: 'utf8' });
  } catch (error) {
    // mkvmerge exits non-zero on a file it refuses; its JSON still says why.
    out = error.stdout || '{"errors":["mkvmerge failed"]}';
  }
  const lines = out.split('\n');
  const debugLines = lines.filter((line) => line.startsWith('Debug>'));
  const identified = JSON.parse(lines.filter((line) => !line.startsWith('Debug>')).join('\n'));
  const errors = identified.errors || [];
  if (identified.container && !identified.container.recognized) errors.push('not recognized');
  const durations = headerDurations(debugLines);
  const tracks = (identified.tracks || []).map((t) => {
    const [width, height] = ((t.properties || {}).pixel_dimensions || 'x').split('x');
    return { type: t.type, codec: t.codec, width, height, ...durations };
  });
  report(tracks, errors);
}

const [reader, file] = process.argv.slice(2);
if (reader === 'mp4box') readWithMp4box(file);
else if (reader === 'mkvmerge') readWithMkvmerge(file);
else {
  console.log('error=unknown reader ' + reader);
  process.exitCode = 2;
}
