// Canonical detail records and the canonical encoding of objects.
#include "quorb/objects/objects_model.hpp"

#include <utility>

namespace quorb::objects {

// The geometry id is the record id plus a suffix that says whether it is an ellipse or a point,
// and the record id is passed by value so the one string can seed every record built here.
ObjectDetails ObjectDetails::from_canonical_with_record_id(const SkyObject& object,
                                                           std::string record_id) {
  ObjectGeometry geometry;
  geometry.record_id = record_id;
  // An ellipse needs only the major axis, so the minor axis and position angle are carried over as
  // they are, possibly empty.
  if (object.major_axis_arcmin) {
    geometry.id = record_id + "#catalog-ellipse";
    geometry.shape = Ellipse{object.ra, object.dec, *object.major_axis_arcmin,
                             object.minor_axis_arcmin, object.position_angle_deg};
  } else {
    geometry.id = record_id + "#catalog-point";
    geometry.shape = Point{object.ra, object.dec};
  }

  ObjectDetails details;
  details.id = object.metadata.id;
  // The source record holds a full copy of the object and no extra properties.
  details.sources.push_back(ObjectSourceRecord{record_id, object.metadata.source, object, {}});
  for (const std::string& related : object.metadata.related_ids) {
    details.relations.push_back(ObjectRelation{1, related, record_id, {}});
  }
  details.selections.push_back(ObjectSelection{0, record_id, std::nullopt, {}});
  details.selections.push_back(ObjectSelection{1, record_id, std::nullopt, {}});
  // Only selection code 2 points at a geometry; it reads geometry.id before the geometry is moved
  // into the list on the next line, so these two steps must stay in this order.
  details.selections.push_back(ObjectSelection{2, record_id, geometry.id, {}});
  details.geometries.push_back(std::move(geometry));
  return details;
}

namespace {

// Writes a presence tag first and the float only when there is a value, so an empty field costs
// just the tag.
void optional_f32(const std::optional<float>& v, quorb_base::compact::Writer& out) {
  out.option_tag(v.has_value());
  if (v) out.f32(*v);
}

void text_list(const std::vector<std::string>& list, quorb_base::compact::Writer& out) {
  // The count is written first so a reader knows how many texts follow; an empty list is just a
  // zero count.
  out.varint(list.size());
  for (const std::string& s : list) out.text(s);
}

}  // namespace

// The field order here fixes the bytes produced, so reordering, adding or dropping a field changes
// the encoding of every object.
void encode_canonical(const SkyObject& object, quorb_base::compact::Writer& out) {
  out.u8(object.kind);
  out.f64(object.ra);
  out.f64(object.dec);
  optional_f32(object.magnitude, out);
  optional_f32(object.major_axis_arcmin, out);
  optional_f32(object.minor_axis_arcmin, out);
  optional_f32(object.position_angle_deg, out);
  out.text(object.name);
  out.text(object.common_name);
  out.text(object.metadata.id);
  out.text(object.metadata.source);
  text_list(object.metadata.alternate_names, out);
  text_list(object.metadata.related_ids, out);
  text_list(object.metadata.aliases, out);
  text_list(object.metadata.extra_texts, out);
}

}  // namespace quorb::objects
