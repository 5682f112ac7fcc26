// SPDX-License-Identifier: GPL-3.0-or-later
// PDF: poppler's text of each page in its physical layout, pages separated by form feeds, with
// their byte offsets.
//
// The text comes through poppler's own interface (Debian's libpoppler-private-dev), not its C++
// wrapper: the wrapper draws every page with a Gfx of its own, which builds every font the page
// names again (an embedded Type 1 font is inflated and parsed each time), and for a manual that
// uses the same fonts on hundreds of pages that was half of the reading time. Here a run of pages
// with the same boxes and rotation shares one Gfx: a font is built when the first page that names
// it comes, and later pages find it under the same name. A page that names a known font
// differently, gives its fonts inline instead of as objects, or has other boxes starts a new run.
// Each page's text is the wrapper's, byte for byte.
#include <poppler/Annot.h>
#include <poppler/DateInfo.h>
#include <poppler/Error.h>
#include <poppler/ErrorCodes.h>
#include <poppler/Gfx.h>
#include <poppler/GlobalParams.h>
#include <poppler/PDFDoc.h>
#include <poppler/Page.h>
#include <poppler/Stream.h>
#include <poppler/TextOutputDev.h>
#include <poppler/UTF.h>
#include <poppler/UnicodeMapFuncs.h>

#include <ctime>
#include <map>
#include <memory>

#include "readers.h"

namespace zr::engine {

namespace {

// poppler's messages about broken documents are not wanted: the failure is the answer.
void QuietPoppler(ErrorCategory, Goffset, const char*) {}

// poppler's global parameters, made by the first PDF and kept for the life of the module.
void InitPoppler() { static GlobalParamsIniter params(QuietPoppler); }

// A document information string (UTF-16 with its byte order mark, or PDFDocEncoding) in UTF-8.
std::string InfoUtf8(const std::unique_ptr<GooString>& s) {
  if (!s) return "";
  Unicode* ucs4 = nullptr;
  int n = TextStringToUCS4(s->toStr(), &ucs4);
  std::string out;
  char buf[8];
  for (int i = 0; i < n; ++i) out.append(buf, mapUTF8(ucs4[i], buf, sizeof buf));
  gfree(ucs4);
  return out;
}

void AppendText(void* stream, const char* text, int len) {
  static_cast<std::string*>(stream)->append(text, static_cast<size_t>(len));
}

bool SameBox(const PDFRectangle* a, const PDFRectangle* b) {
  return a->x1 == b->x1 && a->y1 == b->y1 && a->x2 == b->x2 && a->y2 == b->y2;
}

using FontRefs = std::map<std::string, Ref>;

// The fonts a page names, by name; false when one is given inline (it has no object to be
// known by).
bool PageFonts(Dict* resources, FontRefs* fonts) {
  if (resources == nullptr) return true;
  Object dict = resources->lookup("Font");
  if (dict.isNull()) return true;
  if (!dict.isDict()) return false;
  for (int i = 0; i < dict.dictGetLength(); ++i) {
    const Object& font = dict.getDict()->getValNF(i);
    if (!font.isRef()) return false;
    (*fonts)[dict.getDict()->getKey(i)] = font.getRef();
  }
  return true;
}

// Draws pages into one text device, a run of pages sharing one Gfx and its fonts.
class PageTexts {
 public:
  explicit PageTexts(PDFDoc* doc)
      : doc_(doc), device_(&AppendText, &sink_, true, 0, false, false) {}
  ~PageTexts() { EndRun(); }

  bool ok() { return device_.isOk(); }

  // The text of one page, as poppler's text device writes it (with its page break).
  std::string Text(Page* page, int number) {
    Dict* resources = page->getResourceDict();
    FontRefs fonts;
    bool shareable = PageFonts(resources, &fonts);
    bool fits = gfx_ != nullptr && shareable && page->getRotate() == base_->getRotate() &&
                SameBox(page->getMediaBox(), base_->getMediaBox()) &&
                SameBox(page->getCropBox(), base_->getCropBox());
    FontRefs fresh;
    for (auto it = fonts.begin(); fits && it != fonts.end(); ++it) {
      auto known = known_.find(it->first);
      if (known == known_.end()) {
        fresh.insert(*it);
      } else if (known->second != it->second) {
        fits = false;
      }
    }
    XRef* xref = doc_->getXRef();
    bool own_level = false;
    if (!fits) {
      EndRun();
      // The Gfx starts the page on the device and holds the page's own resources and fonts.
      gfx_.reset(page->createGfx(&device_, 72, 72, 0, false, true, -1, -1, -1, -1, false, nullptr,
                                 nullptr, xref));
      base_ = page;
      known_ = std::move(fonts);
    } else {
      device_.startPage(number, gfx_->getState(), xref);
      if (!fresh.empty()) {
        // The new fonts go in a level of their own under the pages' levels, kept for the run.
        auto* font_dict = new Dict(xref);
        for (const auto& [name, ref] : fresh) font_dict->add(name.c_str(), Object(ref));
        Dict level(xref);
        level.add("Font", Object(font_dict));
        gfx_->pushResources(&level);
        known_.insert(fresh.begin(), fresh.end());
      }
      // The page's other resources, above the fonts; it finds its fonts below.
      std::unique_ptr<Dict> own(resources != nullptr ? resources->copy(xref) : new Dict(xref));
      own->remove("Font");
      gfx_->pushResources(own.get());
      own_level = true;
    }
    sink_.clear();
    page->display(gfx_.get());
    if (Annots* annots = page->getAnnots()) {
      for (Annot* annot : annots->getAnnots()) annot->draw(gfx_.get(), false);
    }
    if (own_level) gfx_->popResources();
    device_.endPage();
    std::string text = std::move(sink_);
    sink_.clear();
    // Inline fonts have no object to be found by on a later page: the next page starts anew.
    if (!shareable) EndRun();
    return text;
  }

 private:
  // Ends the run: the Gfx ends a page on the device as it goes, an empty one here.
  void EndRun() {
    if (gfx_ == nullptr) return;
    device_.startPage(0, nullptr, doc_->getXRef());
    gfx_.reset();
    sink_.clear();
    base_ = nullptr;
    known_.clear();
  }

  PDFDoc* doc_;
  std::string sink_;  // what the device writes, one page at a time
  TextOutputDev device_;
  std::unique_ptr<Gfx> gfx_;
  Page* base_ = nullptr;  // the page whose boxes the run's Gfx has
  FontRefs known_;        // the fonts of the run by name
};

}  // namespace

ReadStatus ReadPdf(std::string_view data, const ReadLimits& limits, Extracted* out,
                   std::string* why) {
  InitPoppler();
  out->format = "pdf";
  if (data.size() > static_cast<size_t>(INT32_MAX)) {
    *why = "file exceeds the size limit";
    return ReadStatus::kTooLarge;
  }
  // The stream reads the caller's bytes in place; the document owns the stream.
  PDFDoc doc(new MemStream(const_cast<char*>(data.data()), 0, static_cast<Goffset>(data.size()),
                           Object(objNull)));
  if (!doc.isOk()) {
    if (doc.getErrorCode() == errEncrypted) {
      *why = "encrypted PDF";
      return ReadStatus::kUnsupported;
    }
    *why = "PDF that cannot be parsed";
    return ReadStatus::kMalformed;
  }
  int pages = doc.getNumPages();
  if (pages <= 0) {
    *why = "PDF without pages";
    return ReadStatus::kMalformed;
  }
  out->title = Collapse(InfoUtf8(doc.getDocInfoTitle()));
  out->author = Collapse(InfoUtf8(doc.getDocInfoAuthor()));
  std::unique_ptr<GooString> created_text = doc.getDocInfoCreatDate();
  time_t created = created_text ? dateStringToTime(created_text.get()) : -1;
  if (created > 0) {
    struct tm tm;
    char buf[32];
    gmtime_r(&created, &tm);
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
    out->date = buf;
  }
  PageTexts texts(&doc);
  if (!texts.ok()) {
    *why = "PDF text device could not be made";
    return ReadStatus::kMalformed;
  }
  for (int i = 0; i < pages; ++i) {
    if (std::chrono::steady_clock::now() > limits.deadline) {
      *why = "reading took longer than the time limit";
      return ReadStatus::kTimeout;
    }
    Page* page = doc.getPage(i + 1);
    if (i > 0) out->text += '\f';
    out->page_starts.push_back(out->text.size());
    if (page == nullptr || !page->isOk()) continue;
    out->text += texts.Text(page, i + 1);
    if (out->text.size() > limits.max_text) {
      *why = "text exceeds the limit";
      return ReadStatus::kTooLarge;
    }
  }
  return ReadStatus::kOk;
}

}  // namespace zr::engine
