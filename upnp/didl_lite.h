// DIDL-Lite as Browse writes it: XML text from file-name bytes, the objects, the SOAP envelope.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "upnp/content_directory.h"

// The document element every Browse answer's objects sit in.
inline constexpr std::string_view kDidlOpen
    = R"(<DIDL-Lite xmlns="urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/" xmlns:dc="http://purl.org/dc/elements/1.1/" )"
      R"(xmlns:upnp="urn:schemas-upnp-org:metadata-1-0/upnp/" xmlns:dlna="urn:schemas-dlna-org:metadata-1-0/" )"
      R"(xmlns:sec="http://www.sec.co.kr/">)";
inline constexpr std::string_view kDidlClose = "</DIDL-Lite>";

// The root container "0", with `children` containers below it.
void AppendRootObject(std::string& out, std::size_t children);
// A directory row's container or a view.
void AppendContainerObject(std::string& out, const MediaContainer& container);
// Fills the item's didlHead, didlTail, soapHead and soapTail: the parts of
// its DIDL-Lite text that do not depend on who asks, the item being a child
// of `parentId`. After the file's res come, where the item has them,
// its art (upnp:albumArtURI with dlna:profileID="JPEG_TN", pictures aside),
// each subtitle (sec:CaptionInfoEx and a res of the subtitle's MIME type),
// and the art again as a JPEG_TN thumbnail res. Called once, as the tree is
// built.
void MakeItemText(MediaItem& item, std::string_view parentId);

// dc:date of a modification time: local time with its offset from UTC,
// "2026-12-26T05:23:59+01:00", so that a player in another zone reads the
// same instant.
std::string DidlDate(std::int64_t seconds);
// An item's dc:date: the date tag when it is one ("2019", "2019-04",
// "2019-04-01"), else its modification time as DidlDate writes it.
std::string ItemDate(const MediaItem& item);
// res@duration of a length in milliseconds: "H:MM:SS.mmm".
std::string DidlDuration(std::int64_t milliseconds);

// XML text of text that is XML already: markup escaped once more.
void AppendEscapedMarkup(std::string& out, std::string_view xml);

// Bytes as text for XML: kept where they are UTF-8, else read as Latin-1;
// characters XML cannot hold become U+FFFD. Then & < > " ' escaped.
std::string XmlText(std::string_view bytes);

// Bytes a DIDL-Lite document browsed for a SOAP envelope is given beyond its
// own, for the envelope around it.
inline constexpr std::size_t kEnvelopeRoom = 512;

// Collects a DIDL-Lite document, plain or escaped for a SOAP envelope.
class DidlWriter {
public:
    DidlWriter(bool soap, std::string_view mediaBase) : soap_(soap), base_(XmlText(mediaBase))
    {
        if (soap_) {
            std::string escaped;
            AppendEscapedMarkup(escaped, base_);
            base_ = std::move(escaped);
        }
    }
    void reserve(std::size_t bytes) { text_.reserve(bytes); }
    void markup(std::string_view plain)
    {
        if (soap_)
            AppendEscapedMarkup(text_, plain);
        else
            text_ += plain;
    }
    void item(const MediaItem& item)
    {
        text_ += soap_ ? item.soapHead : item.didlHead;
        text_ += base_;
        std::string_view tail = soap_ ? item.soapTail : item.didlTail;
        for (std::uint8_t i = 0; i < item.tailOrigins; ++i) {
            const std::size_t mark = tail.find(kOriginMark);
            text_.append(tail.data(), mark);
            text_ += base_;
            tail.remove_prefix(mark + 1);
        }
        text_ += tail;
    }
    std::size_t itemSize(const MediaItem& item) const
    {
        return (soap_ ? item.soapHead.size() + item.soapTail.size() : item.didlHead.size() + item.didlTail.size())
            + (1 + item.tailOrigins) * base_.size() - item.tailOrigins;
    }
    std::string take() { return std::move(text_); }

private:
    bool soap_;
    std::string base_;
    std::string text_;
};

// The SOAP envelope of a Browse answer, as a control point receives it, from
// a result browsed forSoap.
// The envelope is written around the result's own text, which a result
// browsed forSoap leaves room for: no second copy of a large answer.
std::string SoapBrowseResponse(BrowseResult result);
// The same for a Search answer.
std::string SoapSearchResponse(BrowseResult result);
