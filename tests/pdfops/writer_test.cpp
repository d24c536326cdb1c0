/*
 * Tests writePDF on documents built by the test fixtures and reread with QPDF. Each test shapes an
 * input PDF, writes it through writePDF into a temporary folder, then checks the written file.
 * roundTrip runs the write-and-reread cycle, and xobject looks up a named XObject in a page's
 * resources. The checks cover the header version, cross-reference and object streams, the
 * information dictionary and /ID, dropped encryption, and the optimise and trimResources options.
 * They also check that failed or canceled writes leave the folder empty.
 */
#include "pdfops/writer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <qpdf/QPDFPageObjectHelper.hh>
#include <qpdf/QPDFXRefEntry.hh>
#include <qpdf/QUtil.hh>

#include "pdfops/fixtures.h"
#include "support/files.h"

namespace verdok::pdfops {
namespace {

using test::PDFSpec;

// A one-by-one grey image dictionary. Paired with equal data bytes it gives equal images; paired
// with a different byte it gives an image that must not be folded.
constexpr const char* kImage =
    "/Type /XObject /Subtype /Image /Width 1 /Height 1 /ColorSpace /DeviceGray "
    "/BitsPerComponent 8";

// Writes `shape`, reads it with QPDF, writes that through writePDF and reads the result.
std::unique_ptr<QPDF> roundTrip(const PDFSpec& shape, const WriteOptions& options = {},
                                std::string* header = nullptr) {
  // tmp lives only for this call, so in.pdf and out.pdf are removed when roundTrip returns.
  test::TempFolder tmp;
  const std::string& dir = tmp.path();
  auto doc = test::openForTest(test::writePDF(dir, "in.pdf", shape));
  std::string out = dir + "/out.pdf";
  // EXPECT_TRUE only marks the test failed, so roundTrip still goes on to reopen out.pdf.
  auto st = writePDF(backgroundContext(), *doc, out, options);
  EXPECT_TRUE(st.has_value()) << st.error().message();
  // Nine characters take in the whole first line with its newline, e.g. "%PDF-1.7\n", so tests
  // compare both the version and the line end.
  if (header) *header = test::readFile(out).substr(0, 9);
  return test::openForTest(out);
}

// getAttribute may take /Resources inherited from the page tree. at() throws when the page index
// is past the end.
QPDFObjectHandle xobject(QPDF& doc, int page, const char* name) {
  return QPDFPageObjectHelper(doc.getAllPages().at(page))
      .getAttribute("/Resources", false)
      .getKey("/XObject")
      .getKey(name);
}

TEST(WritePDF, WritesACompleteNewFileWithObjectStreams) {
  PDFSpec shape;
  shape.catalog = "/Version /1.5";
  // The trailer points /Info at the first extra object. The second is a string no object refers
  // to, and the loop over all objects checks it is not carried over.
  shape.extra = {"<< /Title (Annual report) /Producer (someone else) >>",
                "(an object nothing refers to)"};
  shape.trailer =
      "/Info 6 0 R /ID [ <00112233445566778899aabbccddeeff> <0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f> ]";
  std::string header;
  // Taken before the write so the creation year has a lower bound to compare against.
  auto before = std::time(nullptr);
  auto doc = roundTrip(shape, {}, &header);

  // A catalog /Version of 1.5 still gives a 1.7 header, and the key itself is removed from the
  // catalog.
  EXPECT_EQ(header, "%PDF-1.7\n");
  EXPECT_FALSE(doc->getRoot().hasKey("/Version"));
  // A trailer of /Type /XRef means the cross-reference is a stream; xref entries of type 2 are
  // objects stored inside object streams.
  EXPECT_EQ(doc->getTrailer().getKey("/Type").getName(), "/XRef");
  int compressed = 0;
  for (auto& [og, entry] : doc->getXRefTable()) compressed += entry.getType() == 2;
  EXPECT_GT(compressed, 0);
  // The only top-level string object in the input is the unreferenced one, so any string object
  // here means it was written.
  for (auto obj : doc->getAllObjects()) {
    EXPECT_FALSE(obj.isString()) << "unreferenced object written: " << obj.unparse();
  }

  auto info = doc->getTrailer().getKey("/Info");
  // The title is kept while /Producer is replaced with the program name and QPDF version, the same
  // text producer() returns.
  EXPECT_EQ(info.getKey("/Title").getUTF8Value(), "Annual report");
  EXPECT_EQ(info.getKey("/Producer").getUTF8Value(),
            "Verdok " VERDOK_VERSION " (QPDF " + QPDF::QPDFVersion() + ")");
  EXPECT_EQ(producer(), info.getKey("/Producer").getUTF8Value());
  std::string created = info.getKey("/CreationDate").getUTF8Value();
  // Both dates carry the same stamp.
  EXPECT_EQ(info.getKey("/ModDate").getUTF8Value(), created);
  QUtil::QPDFTime when(0, 0, 0, 0, 0, 0, 0);
  ASSERT_TRUE(QUtil::pdf_time_to_qpdf_time(created, &when)) << created;
  // tm_year counts from 1900, so this checks the stamp is not from a year before the test started.
  EXPECT_GE(when.year, 1900 + std::localtime(&before)->tm_year);

  auto id = doc->getTrailer().getKey("/ID");
  ASSERT_EQ(id.getArrayNItems(), 2);
  // The first /ID element is kept from the input; the second must be replaced.
  EXPECT_EQ(QUtil::hex_encode(id.getArrayItem(0).getStringValue()),
            "00112233445566778899aabbccddeeff");
  EXPECT_NE(QUtil::hex_encode(id.getArrayItem(1).getStringValue()),
            "0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f");
}

TEST(WritePDF, MakesInformationAndIdentifierWhenMissing) {
  auto doc = roundTrip(PDFSpec{});
  // An input without /Info or /ID gets both, and the made-up dictionary holds exactly the two
  // dates and /Producer.
  auto info = doc->getTrailer().getKey("/Info");
  ASSERT_TRUE(info.isDictionary());
  EXPECT_EQ(info.getKeys(), (std::set<std::string>{"/CreationDate", "/ModDate", "/Producer"}));
  auto id = doc->getTrailer().getKey("/ID");
  ASSERT_EQ(id.getArrayNItems(), 2);
  EXPECT_FALSE(id.getArrayItem(0).getStringValue().empty());
  EXPECT_FALSE(id.getArrayItem(1).getStringValue().empty());

  // Every write renews the second element.
  auto again = roundTrip(PDFSpec{});
  EXPECT_NE(again->getTrailer().getKey("/ID").getArrayItem(1).getStringValue(),
            id.getArrayItem(1).getStringValue());
}

TEST(WritePDF, HeaderIs17UnlessTheDocumentIsPDF2) {
  // The catalog /Version wins over the header version when present, as the second and fourth cases
  // show. Only 2.0 keeps its own header, and stamped says whether an /Info dictionary is expected.
  struct Case {
    std::string version, catalog, header;
    bool stamped;
  };
  const Case cases[] = {
      {"1.4", "", "%PDF-1.7\n", true},
      {"1.7", "/Version /1.6", "%PDF-1.7\n", true},
      {"2.0", "", "%PDF-2.0\n", false},
      {"1.7", "/Version /2.0", "%PDF-2.0\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version + " " + c.catalog);
    std::string header;
    auto doc = roundTrip({.version = c.version, .catalog = c.catalog}, {}, &header);
    EXPECT_EQ(header, c.header);
    EXPECT_FALSE(doc->getRoot().hasKey("/Version"));
    // PDF 2.0 has deprecated the information dictionary, so it isn't made up there.
    EXPECT_EQ(doc->getTrailer().getKey("/Info").isDictionary(), c.stamped);
  }
}

TEST(WritePDF, DropsEncryption) {
  test::TempFolder tmp;
  const std::string& dir = tmp.path();
  // writePDF must write this encrypted input without encryption and keep both of its pages.
  auto doc = test::openForTest(test::writeEncryptedPDF(dir, "in.pdf", PDFSpec{.pages = 2}, ""));
  ASSERT_TRUE(doc->isEncrypted());
  ASSERT_TRUE(writePDF(backgroundContext(), *doc, dir + "/out.pdf").has_value());
  auto out = test::openForTest(dir + "/out.pdf");
  EXPECT_FALSE(out->isEncrypted());
  EXPECT_EQ(out->getAllPages().size(), 2u);
}

TEST(WritePDF, OptimiseFoldsEqualFontsAndImagesOnly) {
  // Pages 1 and 2 show equal images stored twice, page 3 an image with other data, page 4 a
  // form that holds another copy of the first image. Two equal fonts are stored apart.
  PDFSpec shape;
  shape.pages = 4;
  // /PieceInfo in the catalog is dropped by an optimised write and kept by a plain one.
  shape.catalog = "/PieceInfo << /App << /LastModified (D:2020) >> >>";
  shape.extra = {
      test::streamBody(kImage, "\x80"),  // 12
      test::streamBody(kImage, "\x80"),  // 13
      test::streamBody(kImage, "\x10"),  // 14
      test::streamBody("/Type /XObject /Subtype /Form /BBox [0 0 1 1] /Resources << /XObject << "
                       "/Im1 16 0 R >> >>",
                       "/Im1 Do"),                               // 15
      test::streamBody(kImage, "\x80"),                          // 16
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",  // 17
  };
  // Give each page its own resources.
  auto resources = [](int page) {
    // Pages 0 and 1 point at the equal images 12 and 13 and at two font objects with equal
    // dictionaries. Page 3 reaches image 16 only through form 15.
    switch (page) {
      case 0:
        return "<< /XObject << /Im1 12 0 R >> /Font << /F1 3 0 R >> >>";
      case 1:
        return "<< /XObject << /Im1 13 0 R >> /Font << /F1 17 0 R >> >>";
      case 2:
        return "<< /XObject << /Im1 14 0 R >> >>";
      default:
        return "<< /XObject << /Fm1 15 0 R >> >>";
    }
  };
  test::TempFolder tmp;
  const std::string& dir = tmp.path();
  // Each pass rewrites and reopens in.pdf and sets the resources afresh, so the plain and
  // optimised writes start from the same document.
  for (bool optimise : {false, true}) {
    SCOPED_TRACE(optimise ? "optimised" : "plain");
    auto doc = test::openForTest(test::writePDF(dir, "in.pdf", shape));
    auto pages = doc->getAllPages();
    for (int i = 0; i < 4; ++i) {
      pages[i].replaceKey("/Resources", QPDFObjectHandle::parse(doc.get(), resources(i)));
    }
    ASSERT_TRUE(
        writePDF(backgroundContext(), *doc, dir + "/out.pdf", {.optimise = optimise}).has_value());
    auto out = test::openForTest(dir + "/out.pdf");
    auto im = [&](int page) { return xobject(*out, page, "/Im1").getObjGen(); };
    auto font = [&](int page) {
      return QPDFPageObjectHelper(out->getAllPages().at(page))
          .getAttribute("/Resources", false)
          .getKey("/Font")
          .getKey("/F1")
          .getObjGen();
    };
    // The image inside the form on the last page. With optimise it must be the same object as page
    // 0's image, although it is reached one level deeper.
    auto nested = xobject(*out, 3, "/Fm1")
                      .getDict()
                      .getKey("/Resources")
                      .getKey("/XObject")
                      .getKey("/Im1")
                      .getObjGen();
    EXPECT_EQ(im(0) == im(1), optimise);
    EXPECT_EQ(nested == im(0), optimise);
    // The image with other data stays apart in both passes, so folding compares stream data and
    // not only dictionaries.
    EXPECT_NE(im(2), im(0));
    EXPECT_EQ(font(0) == font(1), optimise);
    EXPECT_EQ(out->getRoot().hasKey("/PieceInfo"), !optimise);
  }
}

TEST(WritePDF, TrimResourcesKeepsOnlyWhatContentUses) {
  PDFSpec shape;
  shape.extra = {"<< /Type /Font /Subtype /Type1 /BaseFont /Courier >>"};
  test::TempFolder tmp;
  const std::string& dir = tmp.path();
  for (bool trim : {false, true}) {
    auto doc = test::openForTest(test::writePDF(dir, "in.pdf", shape));
    // Page 0 lists /F1 and the extra font as /F2. trimResources must remove /F2 and keep /F1.
    QPDFObjectHandle(doc->getAllPages().at(0))
        .replaceKey("/Resources",
                    QPDFObjectHandle::parse(doc.get(), "<< /Font << /F1 3 0 R /F2 6 0 R >> >>"));
    ASSERT_TRUE(
        writePDF(backgroundContext(), *doc, dir + "/out.pdf", {.trimResources = trim}).has_value());
    auto fonts = QPDFObjectHandle(test::openForTest(dir + "/out.pdf")->getAllPages().at(0))
                     .getKey("/Resources")
                     .getKey("/Font");
    EXPECT_TRUE(fonts.hasKey("/F1"));
    EXPECT_EQ(fonts.hasKey("/F2"), !trim);
  }
}

TEST(WritePDF, AFailedWriteLeavesNoFile) {
  test::TempFolder tmp;
  const std::string& dir = tmp.path();
  auto doc = test::openForTest(test::corpus("009-pdflatex-geotopo/GeoTopo-komprimiert.pdf"));

  // A path whose folder doesn't exist must fail. The message then names only the file's base name.
  auto missing = writePDF(backgroundContext(), *doc, dir + "/no/such/folder/out.pdf");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().message().starts_with("write out.pdf: "))
      << missing.error().message();

  // The client goes away while the file is being written.
  std::atomic<int> polls{0};
  // The deadline is an hour away, so only the callback ends the write; it answers true from the
  // 21st poll on.
  Context ctx(Context::Clock::now() + std::chrono::hours(1), [&] { return ++polls > 20; });
  auto gone = writePDF(ctx, *doc, dir + "/out.pdf");
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().kind(), ErrorKind::Canceled);
  // More than 20 polls shows the cancel came while writing was under way, and the empty folder
  // shows no partial out.pdf was left.
  EXPECT_GT(polls.load(), 20);
  EXPECT_TRUE(test::listFolder(dir).empty());
}

}  // namespace
}  // namespace verdok::pdfops
