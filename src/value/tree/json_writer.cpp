#include "value/tree/json_writer.h"

#include <bit>
#include <charconv>

#include "value/tree/internal.h"
#include "value/tree/number_text.h"
#include "value/tree/text_codec.h"

namespace ephgate::value {

struct JsonWriterImpl {
  detail::OutBuf out;
  JsonEscapeStyle style;
  bool date_ms;

  JsonWriterImpl(std::string& dst, JsonEscapeStyle s, bool ms) : out(dst), style(s), date_ms(ms) {}

  void text(std::string_view t) {
    out.Put('"');
    if (style == EscapeNone) {
      out.Write(t);
    } else {
      detail::EscapeJson(out, t, style == EscapeUnicode);
    }
    out.Put('"');
  }

  void scalar(const TqValue* v) {
    switch (v->DataType_) {
      case TypeString: text(v->u_.text.view()); return;
      case TypeRawString:
        out.Put('"');
        out.Write(v->u_.text.view());
        out.Put('"');
        return;
      case TypeInt: {
        char* d = out.Ensure(24);
        out.Advance(static_cast<size_t>(std::to_chars(d, d + 24, static_cast<int64_t>(v->u_.bits)).ptr - d));
        return;
      }
      case TypeFloat: number(static_cast<double>(std::bit_cast<float>(static_cast<uint32_t>(v->u_.bits)))); return;
      case TypeDouble: number(std::bit_cast<double>(v->u_.bits)); return;
      case TypeDateTime: {
        int64_t ns = static_cast<int64_t>(v->u_.bits);
        if (date_ms) {
          // At least ten digits, zero-padded: the reader takes a shorter count
          // as seconds, so an instant near 1970 would not read back.
          char* d = out.Ensure(40);
          std::memcpy(d, "\"/Date(", 7);
          char* e = d + 7;
          int64_t ms = ns / 1000000;
          if (ms < 0) *e++ = '-';
          uint64_t mag = ms < 0 ? 0 - static_cast<uint64_t>(ms) : static_cast<uint64_t>(ms);
          char digits[20];
          size_t n = static_cast<size_t>(std::to_chars(digits, digits + 20, mag).ptr - digits);
          if (n < 10) {
            std::memset(e, '0', 10 - n);
            e += 10 - n;
          }
          std::memcpy(e, digits, n);
          e += n;
          std::memcpy(e, ")/\"", 3);
          out.Advance(static_cast<size_t>(e + 3 - d));
        } else {
          std::string t;
          detail::AppendLocalDateText(t, ns);
          out.Put('"');
          out.Write(t);
          out.Put('"');
        }
        return;
      }
      case TypeBinary: {
        std::string t;
        detail::AppendBinaryForm(t, v->ExtType_, v->u_.text.view());
        if (v->ExtType_ == 7 || v->ExtType_ == 19) {
          out.Write(t);
        } else {
          out.Put('"');
          out.Write(t);
          out.Put('"');
        }
        return;
      }
      case TypeTrue: out.Write("true", 4); return;
      case TypeFalse: out.Write("false", 5); return;
      case TypeNaN: out.Write("NaN", 3); return;
      case TypeInf: out.Write("+Inf", 4); return;
      default:  // null, extension
        out.Write("null", 4);
        return;
    }
  }

  void number(double d) {
    char* p = out.Ensure(400);
    out.Advance(FormatDouble(p, d));
  }

  void compact(const TqValue* v, int depth) {
    if (!v) {
      out.Write("null", 4);
      return;
    }
    if (v->DataType_ == TypeObject) {
      if (depth > detail::kMaxWalkDepth) detail::PanicTooDeep();
      out.Put('{');
      const auto& o = v->u_.obj;
      for (uint32_t i = 0; i < o.size; ++i) {
        if (i) out.Put(',');
        text(o.data[i].K.view());
        out.Put(':');
        compact(o.data[i].V, depth + 1);
      }
      out.Put('}');
    } else if (v->DataType_ == TypeArray) {
      if (depth > detail::kMaxWalkDepth) detail::PanicTooDeep();
      out.Put('[');
      const auto& a = v->u_.arr;
      for (uint32_t i = 0; i < a.size; ++i) {
        if (i) out.Put(',');
        compact(a.data[i], depth + 1);
      }
      out.Put(']');
    } else {
      scalar(v);
    }
  }

  void indent(int64_t level) {
    if (level <= 0) return;
    size_t n = static_cast<size_t>(level) * 2;
    char* p = out.Ensure(n);
    std::memset(p, ' ', n);
    out.Advance(n);
  }

  void indented(const TqValue* v, int64_t d, int depth) {
    if (!v) {
      out.Write("null", 4);
      return;
    }
    bool obj = v->DataType_ == TypeObject;
    if (!obj && v->DataType_ != TypeArray) {
      scalar(v);
      return;
    }
    if (depth > detail::kMaxWalkDepth) detail::PanicTooDeep();
    out.Write(obj ? "{\r\n" : "[\r\n", 3);
    uint32_t n = obj ? v->u_.obj.size : v->u_.arr.size;
    for (uint32_t i = 0; i < n; ++i) {
      if (i) out.Write(",\r\n", 3);
      indent(d + 1);
      if (obj) {
        text(v->u_.obj.data[i].K.view());
        out.Put(':');
        indented(v->u_.obj.data[i].V, d + 1, depth + 1);
      } else {
        indented(v->u_.arr.data[i], d + 1, depth + 1);
      }
    }
    out.Write("\r\n", 2);
    indent(d);
    out.Put(obj ? '}' : ']');
  }
};

void Value2Json(const TqValue* v, JsonEscapeStyle style, bool dateAsMs, std::string& dst) {
  JsonWriterImpl w(dst, style, dateAsMs);
  w.compact(v, 0);
}

std::string Value2Json(const TqValue* v, JsonEscapeStyle style, bool dateAsMs) {
  std::string s;
  s.reserve(256);
  Value2Json(v, style, dateAsMs, s);
  return s;
}

void formatValue(const TqValue* v, JsonEscapeStyle style, bool dateAsMs, std::string& dst, int64_t depth) {
  JsonWriterImpl w(dst, style, dateAsMs);
  w.indented(v, depth, 0);
}

void Value2FormatJson(const TqValue* v, JsonEscapeStyle style, bool dateAsMs, std::string& dst) {
  formatValue(v, style, dateAsMs, dst, 0);
}

std::string Value2FormatJson(const TqValue* v, JsonEscapeStyle style, bool dateAsMs) {
  std::string s;
  s.reserve(256);
  formatValue(v, style, dateAsMs, s, 0);
  return s;
}

void TqValue::ToJson(bool indent, JsonEscapeStyle style, bool dateAsMs, std::string& dst) const {
  if (indent) {
    formatValue(this, style, dateAsMs, dst, 0);
  } else {
    Value2Json(this, style, dateAsMs, dst);
  }
}

}  // namespace ephgate::value
