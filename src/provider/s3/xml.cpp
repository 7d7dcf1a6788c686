#include "provider/s3/xml.h"

#include <charconv>
#include <sstream>

#include <fmt/format.h>
#include <pugixml.hpp>

namespace moku::s3 {
namespace {

constexpr const char* kNamespace = "http://s3.amazonaws.com/doc/2006-03-01/";

util::Result<pugi::xml_node> Root(pugi::xml_document& doc, std::string_view body,
                                  const char* name) {
  // Keys are data: keep a blank-only key and any carriage return in one.
  constexpr unsigned kFlags =
      (pugi::parse_default & ~pugi::parse_eol) | pugi::parse_ws_pcdata_single;
  pugi::xml_parse_result parsed = doc.load_buffer(body.data(), body.size(), kFlags);
  if (!parsed) {
    return util::Fail(fmt::format("malformed {} XML: {} at offset {}", name, parsed.description(),
                                  parsed.offset));
  }
  pugi::xml_node root = doc.child(name);
  if (!root) {
    return util::Fail(
        fmt::format("expected a {} XML document, got <{}>", name, doc.document_element().name()));
  }
  return root;
}

std::string Text(pugi::xml_node node, const char* child) { return node.child_value(child); }

std::vector<std::string> Texts(pugi::xml_node node, const char* child) {
  std::vector<std::string> out;
  for (pugi::xml_node item : node.children(child)) out.emplace_back(item.child_value());
  return out;
}

// The whole text as a number, nothing before or after it.
template <typename Number>
bool ParseWhole(std::string_view text, Number& out) {
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out);
  return error == std::errc() && end == text.data() + text.size();
}

std::string Save(const pugi::xml_document& doc) {
  std::ostringstream out;
  doc.save(out, "", pugi::format_raw | pugi::format_no_declaration, pugi::encoding_utf8);
  return out.str();
}

void AddText(pugi::xml_node parent, const char* name, std::string_view value) {
  parent.append_child(name).text().set(value.data(), value.size());
}

// XML 1.0 has no way to write a NUL or the other C0 controls but tab, line
// feed and carriage return, not even as character references; a carriage
// return written raw reaches the reader as a line feed.
bool XmlCanCarry(std::string_view text) {
  for (unsigned char c : text) {
    if (c < 0x20 && c != '\t' && c != '\n') return false;
  }
  return true;
}

}  // namespace

std::optional<ErrorBody> ParseErrorBody(std::string_view body) {
  pugi::xml_document doc;
  auto root = Root(doc, body, "Error");
  if (!root) return std::nullopt;
  return ErrorBody{Text(*root, "Code"), Text(*root, "Message"), Text(*root, "RequestId")};
}

util::Result<ListPage> ParseListBucketResult(std::string_view body) {
  pugi::xml_document doc;
  auto root = Root(doc, body, "ListBucketResult");
  if (!root) return std::unexpected(root.error());
  ListPage page;
  page.prefix = Text(*root, "Prefix");
  page.marker = Text(*root, "Marker");
  page.next_marker = Text(*root, "NextMarker");
  page.truncated = Text(*root, "IsTruncated") == "true";
  for (pugi::xml_node item : root->children("Contents")) {
    ObjectSummary object;
    object.key = Text(item, "Key");
    object.last_modified = Text(item, "LastModified");
    object.etag = Text(item, "ETag");
    object.storage_class = Text(item, "StorageClass");
    std::string size = Text(item, "Size");
    if (!ParseWhole(size, object.size)) {
      return util::Fail(
          fmt::format("ListBucketResult: bad Size \"{}\" for key \"{}\"", size, object.key));
    }
    page.objects.push_back(std::move(object));
  }
  for (pugi::xml_node item : root->children("CommonPrefixes")) {
    page.common_prefixes.push_back(Text(item, "Prefix"));
  }
  return page;
}

util::Result<CopyResult> ParseCopyObjectResult(std::string_view body) {
  pugi::xml_document doc;
  auto root = Root(doc, body, "CopyObjectResult");
  if (!root) return std::unexpected(root.error());
  return CopyResult{Text(*root, "ETag"), Text(*root, "LastModified")};
}

util::Result<std::string> BuildDeleteBody(const std::vector<std::string>& keys, bool quiet) {
  for (const std::string& key : keys) {
    if (!XmlCanCarry(key)) {
      return util::Fail(fmt::format("object key {:?} cannot be written in XML", key),
                        util::ErrorKind::kInvalid);
    }
  }
  pugi::xml_document doc;
  pugi::xml_node root = doc.append_child("Delete");
  root.append_attribute("xmlns").set_value(kNamespace);
  AddText(root, "Quiet", quiet ? "true" : "false");
  for (const std::string& key : keys) AddText(root.append_child("Object"), "Key", key);
  return Save(doc);
}

util::Result<DeleteResult> ParseDeleteResult(std::string_view body) {
  pugi::xml_document doc;
  auto root = Root(doc, body, "DeleteResult");
  if (!root) return std::unexpected(root.error());
  DeleteResult result;
  for (pugi::xml_node item : root->children("Deleted")) result.deleted.push_back(Text(item, "Key"));
  for (pugi::xml_node item : root->children("Error")) {
    result.errors.push_back({Text(item, "Key"), Text(item, "Code"), Text(item, "Message")});
  }
  return result;
}

const CorsStyle& S3CorsStyle() {
  static const CorsStyle style{
      kNamespace,
      {CorsElement::kId, CorsElement::kAllowedHeader, CorsElement::kAllowedMethod,
       CorsElement::kAllowedOrigin, CorsElement::kExposeHeader, CorsElement::kMaxAge}};
  return style;
}

std::string BuildCorsConfiguration(const std::vector<CorsRule>& rules, const CorsStyle& style) {
  pugi::xml_document doc;
  pugi::xml_node root = doc.append_child("CORSConfiguration");
  if (style.xmlns != nullptr) root.append_attribute("xmlns").set_value(style.xmlns);
  for (const CorsRule& rule : rules) {
    pugi::xml_node node = root.append_child("CORSRule");
    auto add_all = [&node](const char* name, const std::vector<std::string>& values) {
      for (const auto& value : values) AddText(node, name, value);
    };
    for (CorsElement element : style.order) {
      switch (element) {
        case CorsElement::kId:
          if (!rule.id.empty()) AddText(node, "ID", rule.id);
          break;
        case CorsElement::kAllowedOrigin:
          add_all("AllowedOrigin", rule.allowed_origins);
          break;
        case CorsElement::kAllowedMethod:
          add_all("AllowedMethod", rule.allowed_methods);
          break;
        case CorsElement::kAllowedHeader:
          add_all("AllowedHeader", rule.allowed_headers);
          break;
        case CorsElement::kExposeHeader:
          add_all("ExposeHeader", rule.expose_headers);
          break;
        case CorsElement::kMaxAge:
          if (rule.max_age_seconds) {
            AddText(node, "MaxAgeSeconds", std::to_string(*rule.max_age_seconds));
          }
          break;
      }
    }
  }
  return Save(doc);
}

util::Result<std::vector<CorsRule>> ParseCorsConfiguration(std::string_view body) {
  pugi::xml_document doc;
  auto root = Root(doc, body, "CORSConfiguration");
  if (!root) return std::unexpected(root.error());
  std::vector<CorsRule> rules;
  for (pugi::xml_node node : root->children("CORSRule")) {
    CorsRule rule;
    rule.id = Text(node, "ID");
    rule.allowed_headers = Texts(node, "AllowedHeader");
    rule.allowed_methods = Texts(node, "AllowedMethod");
    rule.allowed_origins = Texts(node, "AllowedOrigin");
    rule.expose_headers = Texts(node, "ExposeHeader");
    if (pugi::xml_node age = node.child("MaxAgeSeconds")) {
      std::string text = age.child_value();
      int value = 0;
      if (!ParseWhole(text, value)) {
        return util::Fail(fmt::format("CORSConfiguration: bad MaxAgeSeconds \"{}\"", text));
      }
      rule.max_age_seconds = value;
    }
    rules.push_back(std::move(rule));
  }
  return rules;
}

util::Result<std::string> ParseInitiateMultipartUploadResult(std::string_view body) {
  pugi::xml_document doc;
  auto root = Root(doc, body, "InitiateMultipartUploadResult");
  if (!root) return std::unexpected(root.error());
  std::string id = Text(*root, "UploadId");
  if (id.empty()) return util::Fail("InitiateMultipartUploadResult without an UploadId");
  return id;
}

util::Result<PartsListing> ParseListPartsResult(std::string_view body) {
  pugi::xml_document doc;
  auto root = Root(doc, body, "ListPartsResult");
  if (!root) return std::unexpected(root.error());
  PartsListing page;
  page.truncated = Text(*root, "IsTruncated") == "true";
  if (std::string next = Text(*root, "NextPartNumberMarker");
      !next.empty() && !ParseWhole(next, page.next_marker)) {
    return util::Fail(fmt::format("ListPartsResult: bad NextPartNumberMarker \"{}\"", next));
  }
  for (pugi::xml_node item : root->children("Part")) {
    PartSummary part;
    std::string number = Text(item, "PartNumber");
    if (!ParseWhole(number, part.number)) {
      return util::Fail(fmt::format("ListPartsResult: bad PartNumber \"{}\"", number));
    }
    std::string size = Text(item, "Size");
    if (!ParseWhole(size, part.size)) {
      return util::Fail(
          fmt::format("ListPartsResult: bad Size \"{}\" of part {}", size, part.number));
    }
    part.etag = Text(item, "ETag");
    part.last_modified = Text(item, "LastModified");
    page.parts.push_back(std::move(part));
  }
  return page;
}

util::Result<std::string> BuildCompleteMultipartUpload(const std::vector<CompletedPart>& parts) {
  for (const CompletedPart& part : parts) {
    if (!XmlCanCarry(part.etag)) {
      return util::Fail(
          fmt::format("ETag {:?} of part {} cannot be written in XML", part.etag, part.number),
          util::ErrorKind::kInvalid);
    }
  }
  pugi::xml_document doc;
  pugi::xml_node root = doc.append_child("CompleteMultipartUpload");
  root.append_attribute("xmlns").set_value(kNamespace);
  for (const CompletedPart& part : parts) {
    pugi::xml_node node = root.append_child("Part");
    AddText(node, "PartNumber", std::to_string(part.number));
    AddText(node, "ETag", part.etag);
  }
  return Save(doc);
}

util::Result<CompleteResult> ParseCompleteMultipartUploadResult(std::string_view body) {
  pugi::xml_document doc;
  auto root = Root(doc, body, "CompleteMultipartUploadResult");
  if (!root) return std::unexpected(root.error());
  return CompleteResult{Text(*root, "Key"), Text(*root, "ETag")};
}

util::Result<UploadsListing> ParseListMultipartUploadsResult(std::string_view body) {
  pugi::xml_document doc;
  auto root = Root(doc, body, "ListMultipartUploadsResult");
  if (!root) return std::unexpected(root.error());
  UploadsListing page;
  page.truncated = Text(*root, "IsTruncated") == "true";
  page.next_key_marker = Text(*root, "NextKeyMarker");
  page.next_upload_id_marker = Text(*root, "NextUploadIdMarker");
  for (pugi::xml_node item : root->children("Upload")) {
    page.uploads.push_back({Text(item, "Key"), Text(item, "UploadId"), Text(item, "Initiated")});
  }
  return page;
}

}  // namespace moku::s3
