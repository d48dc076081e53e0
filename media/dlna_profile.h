// The DLNA media format profile (DLNA.ORG_PN) a file's streams match.
#pragma once

#include <optional>
#include <string>

struct MediaDetails;

// The profile name when the container, codecs, frame size, frame rate, codec
// profile, audio layout and bit rate all fall inside one of the profiles
// below, and nullopt otherwise: a player that checks streams against the
// name refuses a wrong one, while it plays a file that names none.
//
//   audio     MP3, MP3X, AAC_ISO_320, AAC_ISO, AAC_MULT5_ISO, AAC_ADTS_320,
//             AAC_ADTS, AAC_MULT5_ADTS, AC3, LPCM (16-bit, 44.1/48 kHz, 1-2 channels)
//   pictures  JPEG_TN/SM/MED/LRG (baseline), PNG_TN/PNG_LRG, by size
//   MPEG-2    MPEG1, MPEG_PS_PAL, MPEG_PS_NTSC, MPEG_TS_SD_EU, MPEG_TS_SD_NA, MPEG_TS_HD_NA
//   H.264     AVC_MP4_BL_CIF15_AAC_520, AVC_MP4_BL_CIF30_AAC_940,
//             AVC_MP4_MP_SD_{AAC_MULT5,MPEG1_L3,AC3}, AVC_MP4_MP_HD_720p_AAC,
//             AVC_MP4_MP_HD_1080i_AAC, AVC_MP4_HP_HD_AAC,
//             AVC_TS_MP_SD_{AAC_MULT5,MPEG1_L3,AC3}, AVC_TS_MP_HD_{AAC_MULT5,MPEG1_L3,AC3}
//
// Transport stream profiles end in _ISO for 188-byte packets, _T for 192-byte
// packets with timestamps, and nothing for 192-byte packets with zero ones.
// Codec levels are not checked; the frame size and bit rate bounds stand in
// for them.
std::optional<std::string> DlnaProfileOf(const MediaDetails& details);
