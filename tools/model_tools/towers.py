"""The reference model in PyTorch and its two towers with the program's interfaces: the image
tower maps `pixels` [1, 3, P, P] to `embedding` [1, D], the text tower `input_ids` [1, T] to
`embedding` [1, D]. A release whose embedding is shorter than the family's D (a smaller model of
the same family, used when the hub serves no other) is padded with zeros, which leaves every
cosine and distance between its embeddings exactly as the model gives them."""
import torch

from families import Family


def load_model(folder: str):
    """The release's model from its downloaded snapshot, in evaluation mode on the CPU."""
    from transformers import AutoConfig, AutoModel

    config = AutoConfig.from_pretrained(folder)
    model = AutoModel.from_pretrained(folder, config=config, dtype=torch.float32,
                                      attn_implementation="eager")
    model.eval()
    return model


def model_dimension(model) -> int:
    config = model.config
    if hasattr(config, "projection_dim") and config.model_type == "clip":
        return int(config.projection_dim)
    return int(config.vision_config.hidden_size)


class _Padded(torch.nn.Module):
    def __init__(self, model, dimension: int):
        super().__init__()
        self.model = model
        self.padding = dimension - model_dimension(model)
        if self.padding < 0:
            raise ValueError(f"the model's embedding ({model_dimension(model)}) is longer than "
                             f"the family's ({dimension})")

    def pad(self, embedding):
        if self.padding:
            embedding = torch.nn.functional.pad(embedding, (0, self.padding))
        return embedding


class ImageTower(_Padded):
    def forward(self, pixels):
        return self.pad(self.model.get_image_features(pixel_values=pixels))


class TextTower(_Padded):
    def forward(self, input_ids):
        # No attention mask: the program pads with the tokenizer's padding id, as the
        # models were trained (CLIP reads its end token, which a causal mask shields from
        # the padding; SigLIP reads the last position of the full sequence).
        return self.pad(self.model.get_text_features(input_ids=input_ids))


def towers(model, family: Family) -> tuple[ImageTower, TextTower]:
    return ImageTower(model, family.dimension).eval(), TextTower(model, family.dimension).eval()
