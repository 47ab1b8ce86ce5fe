import { memo } from "react";
import { boxLabel, categoryColours, shownBoxes, type ReviewRecord } from "../lib/review";

interface ReviewPictureProps {
  record: ReviewRecord;
  /** The picture to show; `under` (already loaded elsewhere) shows while it loads. */
  href: string;
  under?: string;
  minConfidence: number;
}

/**
 * A photo with its boxes drawn over it in one SVG whose units are the photo's pixels, so the
 * boxes sit on the picture at any size; their lines stay 2.5 px wide whatever the scale.
 */
export const ReviewPicture = memo(function ReviewPicture({ record, href, under, minConfidence }: ReviewPictureProps) {
  const w = record.width > 0 ? record.width : 4;
  const h = record.height > 0 ? record.height : 3;
  return (
    <svg className="review-picture" viewBox={`0 0 ${w} ${h}`} preserveAspectRatio="xMidYMid meet" role="img" aria-label={record.path}>
      {under && <image href={under} width={w} height={h} preserveAspectRatio="none" />}
      <image href={href} width={w} height={h} preserveAspectRatio="none" />
      {shownBoxes(record, minConfidence).map((box, i) => (
        <rect
          key={i}
          className="review-box"
          data-category={box.category}
          x={box.x * w}
          y={box.y * h}
          width={box.width * w}
          height={box.height * h}
          stroke={categoryColours[box.category]}
          vectorEffect="non-scaling-stroke"
        >
          <title>{boxLabel(box)}</title>
        </rect>
      ))}
    </svg>
  );
});
